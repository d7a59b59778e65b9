// The all-or-nothing write of a planned attribute change onto an entry's handle: the rules of
// setgid, lent owner write, putting back and signals. The calls it makes are host_handles.h's.
#pragma once

#include "host_attributes.h"
#include "host_handles.h"

namespace quillo::platform {

// Stores a planned attribute write on the entry as all or nothing: when a call fails, what the
// earlier ones changed is put back. An owner who lacks write permission may not set a user
// attribute, so owner write is lent for the change and taken back. before is what the plan
// was made from. Every mode bit that read-only does not own stays: where a change of mode by
// this process would drop the setgid bit (the kernel drops it for a caller outside before's
// group without CAP_FSETID), nothing is changed and the answer is EPERM. A store of more than
// one call runs with every signal held, so that none ends the run half way; one held comes
// when the store is done. 0 or the errno of the call that failed; EIO when putting back failed
// too, so that the entry is half changed.
int StoreAttributes(const EntryHandle& entry, const HostAttributeState& before, const AttributeWrite& write);

}  // namespace quillo::platform
