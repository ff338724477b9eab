// A step that goes through the public face and past it.
#include "cluster/client.h"
#include "cluster/api/lister.h"
