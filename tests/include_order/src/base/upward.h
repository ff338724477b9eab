// A base header that reaches up into cluster/ and uses libyaml unnamed.
#pragma once
#include <yaml.h>
#include "cluster/client.h"
