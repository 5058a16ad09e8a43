#include "agent/state.h"
