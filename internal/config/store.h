// A configuration record kept in one file that several processes read and
// write. Reads take no lock: writers replace the file by rename, so a reader
// sees the old or the new content in full. Writes hold the lease on
// "<path>.lock" and read the file only after taking it, so no change made
// by another writer in between is lost.
#ifndef TULM_INTERNAL_CONFIG_STORE_H_
#define TULM_INTERNAL_CONFIG_STORE_H_

#include <sys/types.h>

#include <exception>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/atomicfile.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "internal/lock/lease.h"

namespace tulm::config {

// How a record becomes bytes and back.
template <typename T>
struct Codec {
  std::function<Result<std::string>(const T&)> Marshal;
  std::function<Status(std::string_view, T*)> Unmarshal;
};

// JSON indented by two spaces plus a newline, through the record's
// to_json/from_json. JsonT = nlohmann::ordered_json keeps declaration order.
template <typename T, typename JsonT = nlohmann::json>
Codec<T> JSONCodec() {
  return Codec<T>{
      [](const T& value) -> Result<std::string> {
        try {
          JsonT j = value;
          return json::Encode(j, {.indent = 2}) + "\n";
        } catch (const std::exception& e) {
          return std::unexpected(Error(e.what()));
        }
      },
      [](std::string_view bytes, T* out) -> Status {
        auto parsed = [&] {
          if constexpr (std::is_same_v<JsonT, nlohmann::ordered_json>) {
            return json::ParseOrdered(bytes);
          } else {
            return json::Parse(bytes);
          }
        }();
        if (!parsed) return std::unexpected(parsed.error());
        try {
          parsed->get_to(*out);
        } catch (const std::exception& e) {
          return std::unexpected(Error(e.what()));
        }
        return {};
      },
  };
}

// TOML through functions the record's own code provides, found by
// argument-dependent lookup:
//   Result<std::string> MarshalToml(const T&);
//   Status UnmarshalToml(std::string_view, T*);
template <typename T>
Codec<T> TOMLCodec() {
  return Codec<T>{
      [](const T& value) { return MarshalToml(value); },
      [](std::string_view bytes, T* out) { return UnmarshalToml(bytes, out); },
  };
}

namespace detail {
// The file's bytes; nullopt when it does not exist; "read <path>: ..." for
// any other failure.
Result<std::optional<std::string>> ReadBytes(const std::string& path);
// ReadBytes, with "config <path> is empty" for a file of zero bytes.
Result<std::optional<std::string>> ReadForDecode(const std::string& path);
// The lease on "<path>.lock" with the defaults every writer uses.
Result<std::unique_ptr<lock::Lease>> LockFile(const ContextPtr& ctx, const std::string& path);
// Replaces the file with bytes, keeping an existing file's permission.
Status ReplaceKeepingMode(const std::string& path, std::string_view bytes, mode_t def);
}  // namespace detail

constexpr mode_t kDefaultFileMode = 0600;

template <typename T>
class Store {
 public:
  using DefaultFunc = std::function<T()>;
  // Runs while the lease is still held, after the file was replaced, so an
  // in-memory copy can follow the file in the order of the writes.
  using WrittenFunc = std::function<void(const T&)>;
  // Receives the file's bytes (nullopt: no file) and returns the new bytes
  // (nullopt: write nothing).
  using RawFunc =
      std::function<Result<std::optional<std::string>>(const std::optional<std::string>&)>;

  Store(std::string path, DefaultFunc default_value, Codec<T> codec)
      : path_(std::move(path)),
        default_value_(std::move(default_value)),
        codec_(std::move(codec)) {}

  const std::string& Path() const { return path_; }

  // The record; the default value when the file does not exist. Keys missing
  // from an existing file keep their empty values.
  Result<T> Read() const {
    auto bytes = detail::ReadForDecode(path_);
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) return default_value_ ? default_value_() : T{};
    T value{};
    if (auto s = codec_.Unmarshal(**bytes, &value); !s) {
      return std::unexpected(Wrapf(s.error(), "decode {}", path_));
    }
    return value;
  }

  Status Write(const ContextPtr& ctx, const T& value) const {
    auto lease = detail::LockFile(ctx, path_);
    if (!lease) return std::unexpected(lease.error());
    return WriteLocked(value);
  }

  // Reads under the lease, lets change edit the record and writes it back;
  // an error of change writes nothing and is returned unchanged.
  Result<T> Update(const ContextPtr& ctx, const std::function<Status(T*)>& change,
                   const WrittenFunc& written = nullptr) const {
    auto lease = detail::LockFile(ctx, path_);
    if (!lease) return std::unexpected(lease.error());
    auto value = Read();
    if (!value) return std::unexpected(value.error());
    if (auto s = change(&*value); !s) return std::unexpected(s.error());
    if (auto s = WriteLocked(*value); !s) return std::unexpected(s.error());
    if (written) written(*value);
    return value;
  }

  // Update on the raw bytes; mode applies to a file that does not exist yet.
  Status UpdateRaw(const ContextPtr& ctx, mode_t mode, const RawFunc& change) const {
    auto lease = detail::LockFile(ctx, path_);
    if (!lease) return std::unexpected(lease.error());
    auto current = detail::ReadBytes(path_);
    if (!current) return std::unexpected(current.error());
    auto next = change(*current);
    if (!next) return std::unexpected(next.error());
    if (!*next) return {};
    return detail::ReplaceKeepingMode(path_, **next, mode);
  }

 private:
  Status WriteLocked(const T& value) const {
    auto bytes = codec_.Marshal(value);
    if (!bytes) return std::unexpected(bytes.error());
    return detail::ReplaceKeepingMode(path_, *bytes, kDefaultFileMode);
  }

  std::string path_;
  DefaultFunc default_value_;
  Codec<T> codec_;
};

template <typename T>
Store<T> NewStore(std::string path, typename Store<T>::DefaultFunc default_value) {
  return Store<T>(std::move(path), std::move(default_value), JSONCodec<T>());
}

template <typename T>
Store<T> NewStoreWithCodec(std::string path, typename Store<T>::DefaultFunc default_value,
                           Codec<T> codec) {
  return Store<T>(std::move(path), std::move(default_value), std::move(codec));
}

}  // namespace tulm::config

#endif  // TULM_INTERNAL_CONFIG_STORE_H_
