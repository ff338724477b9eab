// Transport internals. Private to cluster/transport/.
#pragma once
#include "base/upward.h"
