#include "sftp/state.h"
