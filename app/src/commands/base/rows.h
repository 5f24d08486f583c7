// The names the groups' rows of the command table are written in, shell::decl's, brought into a
// group's register function with `using namespace commands::rows;`. Nominated from here, in
// namespace commands, they are found before the namespaces of the same name outside it (the text
// helpers of common/text), which a directive naming shell::decl itself would meet.
#pragma once

#include "shell/dispatch.h"

namespace commands::rows {

using shell::decl::app;
using shell::decl::async;
using shell::decl::boolean;
using shell::decl::byte_list;
using shell::decl::channel;
using shell::decl::checked_record;
using shell::decl::from_payload;
using shell::decl::json_value;
using shell::decl::number;
using shell::decl::number32;
using shell::decl::opt;
using shell::decl::state;
using shell::decl::sync;
using shell::decl::sync_nonblocking;
using shell::decl::text;
using shell::decl::text_list;
using shell::decl::u32;
using shell::decl::u64;
using shell::decl::u8;
using shell::decl::value;

}  // namespace commands::rows
