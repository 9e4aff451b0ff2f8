// `fetch <message_id> <key> [--out PATH]`: one image or file of a stored
// message, downloaded through the platform's resource API into a file that
// appears only once it is whole. Prints the file's path.
#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <cstdio>
#include <filesystem>

#include "base/files.h"
#include "channel/runtime.h"
#include "cli/credentials.h"
#include "cli/progress.h"
#include "cli/verbs.h"
#include "fleet/allowlist.h"
#include "lark/resource.h"
#include "store/messages.h"

namespace cli {

namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
namespace fs = std::filesystem;

constexpr std::string_view kUsage = "usage: lark fetch <message_id> <key> [--out PATH]";

// Stored downloads, beside the message store.
constexpr std::string_view kFilesDir = "files";

struct Wanted {
  std::string message_id;
  std::string key;
  std::optional<fs::path> out;  // the operator's own choice, used as given
};

base::Result<Wanted> read_arguments(const Arguments& args) {
  const auto& words = args.positionals();
  if (words.size() != 2) return base::fail(std::string(kUsage));
  Wanted wanted{words[0], words[1], std::nullopt};
  if (args.has("--out")) {
    const auto out = args.value("--out");
    if (!out || out->empty()) return base::fail("--out needs a path");
    wanted.out = *out;
  }
  if (auto checked = lark::check_platform_word("message id", wanted.message_id); !checked) {
    return base::fail(checked.error());
  }
  if (auto checked = lark::check_platform_word("key", wanted.key); !checked) {
    return base::fail(checked.error());
  }
  return wanted;
}

// The keys came with the platform's events: their control characters are
// neutralised before they reach a terminal.
std::string list_keys(const std::vector<channel::Attachment>& attachments) {
  std::string out;
  for (const auto& attachment : attachments) {
    out += fmt::format("{}{} ({})", out.empty() ? "" : ", ", fleet::safe_display(attachment.key),
                       fleet::safe_display(attachment.kind));
  }
  return out;
}

// The attachment `wanted.key` of the stored message `wanted.message_id`.
// The store is only read, and not created when missing.
base::Result<channel::Attachment> stored_attachment(const fs::path& store_path,
                                                    const Wanted& wanted) {
  if (!store::store_present(store_path)) {
    return base::fail(
        fmt::format("no message {} in the store: nothing received yet ({} does not exist)",
                    wanted.message_id, store_path.string()));
  }
  auto db = store::open_messages(store_path);
  if (!db) return base::fail(std::move(db).error());
  auto attachments = store::attachments_of(*db, wanted.message_id);
  if (!attachments) return base::fail(fmt::format("reading: {}", attachments.error()));
  if (!*attachments) {
    return base::fail(
        fmt::format("no message {} in the store ({})", wanted.message_id, store_path.string()));
  }
  const auto& carried = **attachments;
  for (const auto& attachment : carried) {
    if (attachment.key == wanted.key) return attachment;
  }
  if (carried.empty()) {
    return base::fail(
        fmt::format("message {} carries no image or file to fetch", wanted.message_id));
  }
  return base::fail(fmt::format("message {} carries no resource {}; its keys: {}",
                                wanted.message_id, wanted.key, list_keys(carried)));
}

// Where the download is staged and where it ends: --out as given, else
// var/lark/files/<key> plus the extension its Content-Type calls for.
struct Destination {
  fs::path dir;
  std::optional<fs::path> out;
  std::string key;

  fs::path final_path(std::string_view content_type) const {
    if (out) return *out;
    return dir / (key + std::string(lark::extension_for(content_type)));
  }
};

base::Result<Destination> destination(const fs::path& store_path, const Wanted& wanted) {
  if (wanted.out) {
    const fs::path parent = wanted.out->parent_path();
    return Destination{parent.empty() ? fs::path(".") : parent, wanted.out, wanted.key};
  }
  const fs::path dir = store_path.parent_path() / kFilesDir;
  if (auto made = base::create_parent_dirs(dir / wanted.key); !made) {
    return base::fail(fmt::format("cannot create {}: {}", dir.string(), made.error()));
  }
  return Destination{dir, std::nullopt, wanted.key};
}

// Writes the resource into the staged file, and draws the progress line when
// standard error is a terminal.
class FileSink final : public lark::ResourceSink {
 public:
  FileSink(base::StagedFile& file, std::string key, bool terminal)
      : file_(file), key_(std::move(key)), terminal_(terminal) {}
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  ~FileSink() override {
    if (progress_ && progress_->shown()) std::fputs("\n", stderr);
  }

  base::Status begin(std::string_view content_type, std::optional<std::uint64_t> size) override {
    content_type_ = content_type;
    if (terminal_) progress_.emplace(key_, size);
    draw();
    return {};
  }

  base::Status write(std::string_view bytes) override {
    if (auto written = file_.write(bytes); !written) {
      return base::fail(fmt::format("writing the download: {}", written.error()));
    }
    done_ += bytes.size();
    draw();
    return {};
  }

  const std::string& content_type() const { return content_type_; }

 private:
  void draw() {
    if (!progress_) return;
    if (auto line = progress_->update(done_)) {
      fmt::print(stderr, "\r{}\033[K", *line);
      std::fflush(stderr);
    }
  }

  base::StagedFile& file_;
  std::string key_;
  bool terminal_;
  std::optional<Progress> progress_;
  std::string content_type_;
  std::uint64_t done_ = 0;
};

// Waits for SIGINT or SIGTERM; true when one came (false when cancelled).
asio::awaitable<bool> interrupted(asio::signal_set& signals) {
  const auto [error, signal] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !error;
}

// The download, abandoned at SIGINT or SIGTERM so that its temporary file is
// removed like after any other failure.
channel::Async<base::Result<void, std::string>> download(const lark::LarkChannel& channel,
                                                         const lark::ResourceRequest& request,
                                                         lark::ResourceSink& sink,
                                                         asio::signal_set& signals) {
  auto ended = co_await (channel.download(request, sink) || interrupted(signals));
  if (ended.index() == 1) co_return base::fail("interrupted; nothing was written");
  auto& downloaded = std::get<0>(ended);
  if (!downloaded) co_return base::fail(downloaded.error().render());
  co_return base::Result<void, std::string>();
}

// Downloads into `staged`; the answer's Content-Type when the whole resource
// is there. The progress line, if any, is ended before this returns.
base::Result<std::string> download_into(channel::CurrentThreadRuntime& runtime,
                                        const lark::LarkChannel& channel,
                                        const lark::ResourceRequest& request,
                                        base::StagedFile& staged,
                                        asio::signal_set& signals) {
  FileSink sink(staged, request.key, ::isatty(STDERR_FILENO) == 1);
  auto downloaded = runtime.block_on(download(channel, request, sink, signals));
  if (!downloaded) return base::fail(downloaded.error());
  return sink.content_type();
}

}  // namespace

Outcome fetch_verb(const Arguments& args, const fleet::Settings& settings) {
  const auto wanted = read_arguments(args);
  if (!wanted) return base::fail(wanted.error());
  const auto store_path = store::messages_path(settings);
  if (!store_path) return base::fail(store_path.error());
  const auto attachment = stored_attachment(*store_path, *wanted);
  if (!attachment) return base::fail(attachment.error());
  const auto type = lark::resource_type(
      attachment->kind, fmt::format("{} of message {}", wanted->key, wanted->message_id));
  if (!type) return base::fail(type.error());

  channel::CurrentThreadRuntime runtime;  // outlives the channel and its connection
  auto channel = cli::channel(settings, runtime.executor());
  if (!channel) return base::fail(channel.error());
  const auto where = destination(*store_path, *wanted);
  if (!where) return base::fail(where.error());
  // Installed before the temporary file exists, so that a stop at any
  // moment after it is created still removes it.
  asio::signal_set signals(runtime.executor(), SIGINT, SIGTERM);
  auto staged = base::StagedFile::create(where->dir);
  if (!staged) {
    return base::fail(fmt::format("cannot write in {}: {}", where->dir.string(), staged.error()));
  }
  const lark::ResourceRequest request{wanted->message_id, wanted->key, std::string(*type)};
  const auto content_type = download_into(runtime, *channel, request, *staged, signals);
  if (!content_type) return base::fail(content_type.error());
  const fs::path path = where->final_path(*content_type);
  if (auto committed = staged->commit(path); !committed) {
    return base::fail(
        fmt::format("cannot put the download at {}: {}", path.string(), committed.error()));
  }
  fmt::print(stdout, "{}\n", path.string());
  return std::uint8_t{0};
}

}  // namespace cli
