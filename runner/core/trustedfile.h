// A file that steers what root does (the site's references drain nodes)
// is taken only where no one but root, or this process's own user, may
// change it: the file and every folder on the way to it, links followed,
// the rule the health check keeps for its settings. Otherwise any user who
// can write the file or replace a folder on its path steers root.
#ifndef CORE_TRUSTEDFILE_H
#define CORE_TRUSTEDFILE_H

#include "core/error.h"

#include <string>

// Opens path for reading (O_NONBLOCK, so a FIFO cannot hold the caller),
// walking it a name at a time from /: each folder passed through must be
// root's or ours and writable by no one else, unless it is sticky (/tmp),
// where the entry taken must be root's or ours; a regular file at the end
// must be root's or ours and writable by no one else. What is not a
// regular file is opened unchecked, for the caller to refuse. Returns the
// descriptor, or a usage error; what names the file in its message ("the
// references /etc/papiprobes/references.json").
result<int> opentrusted(const std::string &path, const std::string &what);

#endif
