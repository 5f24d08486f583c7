// One peoplix run: list the address book, or add a person, as JSON.
#pragma once

#include <span>
#include <string>

#include "address_book.h"

namespace peoplix {

struct ContactRecord {
  std::string mac_id;
  std::string full_name;
  std::vector<std::string> emails;
  std::vector<std::string> phones;
};

// What the run writes and how it ends.
struct Outcome {
  std::string out;
  std::string err;
  int status = 0;
};

// `args` are the arguments after the program path.
Outcome run(std::span<const std::string> args, AddressBook& book);

// Given and family name around the last space (U+0020) of the name; the space belongs to neither.
std::pair<std::string, std::string> split_name(const std::string& name);

// Given and family name with blanks and tabs trimmed, joined by one space; empty when both are.
std::string full_name(const std::string& given, const std::string& family);

}  // namespace peoplix
