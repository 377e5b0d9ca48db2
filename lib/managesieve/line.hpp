// The command-line reader of the ManageSieve server: the one all line-oriented
// servers share.
#pragma once

#include "linesrv/line.hpp"

namespace mirvak::managesieve {

using linesrv::kMaxLine;
using linesrv::LineReader;
using linesrv::read_line_bytes;
using linesrv::read_line_capped;

}  // namespace mirvak::managesieve
