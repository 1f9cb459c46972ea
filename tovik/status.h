// tovik::Status, what every call of the format library returns: a code
// (tovik::StatusCode, 0 for success) and, on failure, a message.
#pragma once

#include "tovik/src/status.h"
