// The public face of cluster/.
#pragma once
#include "cluster/api/lister.h"
