#include "store/lifecycle_state.h"
