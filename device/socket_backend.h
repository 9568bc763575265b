// The USB seam over local sockets: emulated boxes that vendbox serves in
// another process, found and used like USB boxes.  See docs/vendbox.md.
//
// vendbox puts one socket per box, box-<pid>-<n>.sock, into the user's
// runtime folder; the library looks there on every listing.  Nothing is
// configured: the folder's place follows from the effective uid alone, and
// the library reads no environment variable or file to find it.
//
// Trust: the library only talks to what the same user started.  The folder
// must be a real directory (not a symlink) owned by the effective uid with
// no group or other permission bits, an entry must be a socket (not a
// symlink), and the process on the other end must run under the effective
// uid (SO_PEERCRED).  Anything else is ignored as if it were not there.
#pragma once

#include <memory>
#include <string>

#include "device/usb_backend.h"

namespace vendlink::usb {

// Lists and opens the boxes vendbox serves.  Always made (with no vendbox
// running it lists nothing).
std::shared_ptr<Backend> make_socket_backend();

// The runtime folder: /run/user/<euid>/vendlink when /run/user/<euid> is a
// directory owned by the effective uid, else /tmp/vendlink-<euid>.
std::string default_runtime_dir();

// nullptr when `path` is fit to hold box sockets (see the trust rules
// above), else why not, for vendbox's messages.
const char *check_runtime_dir(const std::string &path);

// The names vendbox gives its sockets, and reading them back: false for
// any other name.
std::string box_socket_name(unsigned long pid, unsigned number);
bool parse_box_socket_name(const std::string &name, unsigned long *pid, unsigned *number);

// Makes the backend look in `path` instead of the default folder (tests
// run vendbox on a folder of their own); an empty path restores the default.
void set_runtime_dir_for_testing(const std::string &path);

}  // namespace vendlink::usb
