// The mail and calendar commands: SMTP and composed mail, calendar access and its setting.
#pragma once

#include "shell/dispatch.h"

namespace commands {

// Adds the group's 12 commands to the table.
void register_mail_calendar(shell::CommandTable& t);

}  // namespace commands
