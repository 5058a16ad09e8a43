#include "bridge/state.h"
