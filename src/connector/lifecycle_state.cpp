#include "connector/lifecycle_state.h"
