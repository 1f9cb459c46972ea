// The checksum of every stored run of bytes: the footer, each directory
// block and each section. It is part of the exported interface, so
// tovik/file.h declares it.
#pragma once

#include "tovik/file.h"
