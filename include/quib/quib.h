#ifndef QUIB_QUIB_H
#define QUIB_QUIB_H

// The one header a host program includes.

#include "quib/export.h"
#include "quib/status.h"
#include "quib/values.h"
#include "quib/interfaces.h"

#endif
