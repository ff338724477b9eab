// A lister that uses a transport internal.
#pragma once
#include "cluster/transport/inner.h"
