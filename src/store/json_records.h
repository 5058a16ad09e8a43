#pragma once
// Typed records (core/json/record.h) read from JSON values that were already parsed:
// command arguments and values of sealed store files. The value is written compactly
// and read back by the strict record reader, so the same rules and messages apply as
// for record text; the message carries no position, since a value has none.
// Pure; thread-safe.

#include "core/json/record.h"
#include "core/result.h"
#include "ipc/args.h"

#include <nlohmann/json.hpp>

#include <string>

namespace halvane::store {

// The record `T` of `value`, or the reader's message.
template <class T>
core::Result<T> read_record_value(const nlohmann::json& value) {
  std::string text;
  try {
    text = value.dump();
  } catch (const nlohmann::json::exception& e) {
    return core::err(e.what());
  }
  core::json::Reader r(text);
  try {
    T out{};
    core::json::Codec<T>::read(r, out);
    r.finish();
    return out;
  } catch (const core::json::ReadError& e) {
    return core::err(e.message());
  }
}

// For Args::get_with: the record or ipc::ValueError with the reader's message, which
// the argument reader wraps with key and command.
template <class T>
T record_argument(const nlohmann::json& value) {
  auto r = read_record_value<T>(value);
  if (!r) throw ipc::ValueError(r.error());
  return std::move(*r);
}

// A record as a JSON value (for save_store_json, whose objects keep keys in byte
// order).
template <class T>
nlohmann::json record_to_value(const T& rec) {
  return nlohmann::json::parse(core::json::to_compact(rec));
}

}  // namespace halvane::store
