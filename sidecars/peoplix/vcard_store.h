// The address book as a private folder of vCard files: one file per contact that peoplix saves,
// plus any .vcf or .vcard file a user puts there from another address book (3.0 or 4.0, one or
// several cards each). Entries are listed by file name, then in file order.
//
// Identifiers: a card's UID; a card without one is named by its file and position
// ("friends.vcf#2"), which stays the same as long as the file does.
//
// Access: the decision lives in the file ".access" in the folder ("authorized", "denied" or
// "restricted"; any other word is a status of its own and refuses access). While there is no
// decision, asking for access takes the answer from QUORVANE_CONTACTS_PROMPT ("grant" or
// "deny", grant when unset, as the folder is the user's own) and records it.
#pragma once

#include <filesystem>
#include <string>

#include "address_book.h"

namespace peoplix {

// QUORVANE_CONTACTS_DIR, else $XDG_DATA_HOME/quorvane/contacts, else ~/.local/share/quorvane/contacts.
std::filesystem::path default_contacts_dir();

class VcardStore final : public AddressBook {
 public:
  explicit VcardStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

  int authorization_status() override;
  bool request_access() override;
  std::expected<void, std::string> enumerate(const std::function<void(const Entry&)>& each) override;
  std::expected<std::string, std::string> save_person(const std::string& given_name,
                                                      const std::string& family_name) override;

 private:
  std::filesystem::path dir_;
};

// An operating-system error as text for peoplix's messages. The caller of peoplix takes the
// word "denied" to mean that address-book access was refused, so these texts never contain it.
std::string system_error_text(int err);

}  // namespace peoplix
