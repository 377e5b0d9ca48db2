// The command-line reader of the POP3 server: the one all line-oriented
// servers share.
#pragma once

#include "linesrv/line.hpp"

namespace mirvak::pop3 {

using linesrv::kMaxLine;
using linesrv::LineReader;
using linesrv::read_line_capped;

}  // namespace mirvak::pop3
