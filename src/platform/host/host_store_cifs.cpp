// A share mounted by the kernel's SMB client: the server's attribute word as
// user.cifs.dosattrib, in the machine's order, which the client also writes back to the server.
// Its permissions are the mount's, made up on the client; the word alone says read-only.
#include "host_store.h"

namespace quillo::platform {

const AttributeStore& CifsStore() {
  static const WindowsWordStore store("cifs", "user.cifs.dosattrib", false);
  return store;
}

}  // namespace quillo::platform
