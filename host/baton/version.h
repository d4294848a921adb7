// The version of this build of `baton`: the project's version and, when it
// was built from a git checkout, the revision (with "-dirty" for a tree
// that differed from it).  Written at every build, so it never goes stale.
#pragma once

namespace baton::cli {

const char* BuildVersion();

}  // namespace baton::cli
