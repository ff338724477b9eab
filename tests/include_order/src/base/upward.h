// A base header that reaches up into cluster/.
#pragma once
#include "cluster/client.h"
