// The callables that the module body binds, each defined beside the code it
// runs: the read functions (read.cc), write_morsel and migrate (write.cc) and the methods
// of TovikWriter (writer_object.cc).
#pragma once

#include "tovik/src/tovik_native/callable.h"

namespace tovik_native {

extern const FunctionSpec kProbeVersionSpec;
extern const FunctionSpec kFooterExtentSpec;
extern const FunctionSpec kReadMetadataSpec;
extern const FunctionSpec kReadRowGroupMetadataSpec;
extern const FunctionSpec kReadMorselSpec;

extern const FunctionSpec kWriteMorselSpec;
extern const FunctionSpec kMigrateSpec;

extern const FunctionSpec kAddRowGroupSpec;
extern const FunctionSpec kFinishSpec;
extern const FunctionSpec kWriteToSpec;

}  // namespace tovik_native
