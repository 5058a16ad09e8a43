#include "remote/state.h"
