/*
 * Builds the command list by passing one `shell::CommandTable` through twelve registration
 * functions, one for each group, and returning what they added. A new group needs both its include
 * and its call here, or its commands stay out of the table.
 */
#include "ipc/command_table.h"

#include "commands/app/register.h"
#include "commands/ask/register.h"
#include "commands/books/register.h"
#include "commands/library/register.h"
#include "commands/livenote/register.h"
#include "commands/mail_calendar/register.h"
#include "commands/models/register.h"
#include "commands/recorder/register.h"
#include "commands/remote_gpu/register.h"
#include "commands/speakers/register.h"
#include "commands/vessik/register.h"
#include "commands/whispers/register.h"

namespace ipc {

// Each command group declares its own commands; the table is their union, in a fixed order.
std::vector<std::unique_ptr<shell::Command>> command_table() {
  shell::CommandTable t;
  commands::register_app(t);
  commands::register_library(t);
  commands::register_books(t);
  commands::register_speakers(t);
  commands::register_whispers(t);
  commands::register_livenote(t);
  commands::register_recorder(t);
  commands::register_vessik(t);
  commands::register_models(t);
  commands::register_remote_gpu(t);
  commands::register_ask(t);
  commands::register_mail_calendar(t);
  // The vector holds unique pointers, so the caller becomes the owner of the commands.
  return t.take();
}

}  // namespace ipc
