/*
 * Connects this program and the proxy through a pair of named pipes, one per direction, and turns
 * what arrives into handler calls. TDoubleNamedPipe opens the pair and its Listen loop reads, cuts
 * each read into NUL-ended messages and hands them to OnData. TProtoList matches a message's first
 * three bytes to a registered handler, and TP2PProtoList's handlers post the parsed lines to a
 * message target. TP2pMessageControler ties these together on its own thread: Execute listens
 * until the stop flag or the stop word and then drops the pipe under mu_, which SendCommand checks
 * before writing.
 */
#include "speed/p2p_message.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "speed/text_util.h"

namespace tarvospeed {

namespace {

constexpr int READ_WAIT_MS = 100;  // how long a stop may wait on a silent proxy
// Pause after each read or read error before waiting again.
constexpr auto PACE = std::chrono::milliseconds(10);

std::string pipe_prefix(const std::string& server, const std::string& base) {
    // For server "srv" and base "x" this gives "\\srv\PIPE\x"; the "_in"/"_out" suffixes are added
    // by Open.
    return "\\\\" + server + "\\PIPE\\" + base;
}

}  // namespace

bool TDoubleNamedPipe::Open(bool is_server, const std::string& server_name,
                            const std::string& stop_word, const std::string& base_name,
                            std::string* error) {
    // Closing first lets Open be called again on an open pair, as Listen does when a client
    // reconnects.
    Close();
    is_server_ = is_server;
    server_name_ = server_name;
    stop_word_ = stop_word;
    base_name_ = base_name;
    const std::string in = pipe_prefix(server_name, base_name) + "_in";
    const std::string out = pipe_prefix(server_name, base_name) + "_out";
    platform::NamedPipe reads, writes;
    // The server reads "_in" and writes "_out"; a client the other way round.
    if ((is_server ? reads.create(in, platform::PipeAccess::read)
                   : reads.open(out, platform::PipeAccess::read)) != 0) {
        // On failure both pipes stay closed, since Close ran first and nothing was moved in yet.
        if (error) *error = is_server ? "建立输入命名管道失败！" : "打开输入命名管道失败！";
        return false;
    }
    if ((is_server ? writes.create(out, platform::PipeAccess::write)
                   : writes.open(in, platform::PipeAccess::write)) != 0) {
        if (error) *error = is_server ? "建立输出命名管道失败！" : "打开输出命名管道失败！";
        return false;
    }
    // The handles are moved in only after both opened; the write side is swapped under write_mu_
    // because Write may run on another thread.
    read_ = std::move(reads);
    std::lock_guard<std::mutex> g(write_mu_);
    write_ = std::move(writes);
    return true;
}

void TDoubleNamedPipe::Close() {
    read_.close();
    std::lock_guard<std::mutex> g(write_mu_);
    write_.close();
}

bool TDoubleNamedPipe::Write(const void* bytes, std::size_t len) {
    std::lock_guard<std::mutex> g(write_mu_);
    // A short write counts as failure, as does writing on a closed pipe.
    return write_.valid() && write_.write(bytes, len) == static_cast<long>(len);
}

bool TDoubleNamedPipe::Listen(bool is_server, const std::string& server_name,
                              const std::atomic<bool>& stop, const std::string& stop_word,
                              const std::string& base_name, std::string* error) {
    // false means the pipes never opened; once listening has begun the loop's end always returns
    // true.
    if (!Open(is_server, server_name, stop_word, base_name, error)) return false;
    // One byte more than any read, since a read never asks for more than PIPE_MESSAGE_MAX.
    char buf[platform::PIPE_MESSAGE_MAX + 1];
    auto idle = [&] {
        if (OnIdle) OnIdle();
    };
    while (!stop) {
        // A silent proxy never blocks a stop for longer than one wait.
        int ready = read_.wait_readable(READ_WAIT_MS);
        // 0 is a timeout: nothing to read, so only the idle hook runs.
        if (ready == 0) {
            idle();
            continue;
        }
        // A failed wait is handled the same way as a failed read.
        long n = ready < 0 ? -1 : read_.read(buf, platform::PIPE_MESSAGE_MAX);
        if (n < 0) {
            // Only a client reopens after a read error; the server keeps its created pipes.
            if (!is_server) Open(false, server_name, stop_word, base_name);
            idle();
            if (stop) break;
            std::this_thread::sleep_for(PACE);
        } else if (n > 0) {
            // A message equal to the stop word ends listening at once; later messages of the same
            // read are not handed on.
            if (split_pipe_messages(buf, static_cast<std::size_t>(n), stop_word, OnData)) break;
            idle();
            if (stop) break;
            std::this_thread::sleep_for(PACE);
        } else {
            idle();
        }
    }
    return true;
}

bool split_pipe_messages(const char* bytes, std::size_t n, const std::string& stop_word,
                         const std::function<void(const char*, std::size_t)>& each) {
    // Messages sent close together arrive in one read: each one up to its
    // NUL is handed on, so none is lost behind the first. A piece without
    // its NUL still ends at the read's end.
    for (std::size_t at = 0; at < n;) {
        // For the 10 bytes "RDYa\0PRCb\0", the first pass finds len 4 and hands on 5 bytes with
        // the NUL, then the next starts at 5.
        const std::size_t len = strnlen(bytes + at, n - at);
        // The whole message must equal the stop word, not just begin with it.
        if (stop_word.compare(0, std::string::npos, bytes + at, len) == 0) return true;
        // Empty messages, such as consecutive NULs, are skipped; the length includes the NUL
        // unless the read ended first.
        if (len > 0 && each) each(bytes + at, std::min(len + 1, n - at));
        at += len + 1;
    }
    return false;
}

void TProtoList::Register(const std::string& name, TProtoData data) {
    list_.emplace_back(name, std::move(data));
}

void TProtoList::Dispatch(const char* bytes, std::size_t len) const {
    // A message needs at least the three command bytes.
    if (len <= 2) return;
    std::string command(bytes, 3);
    std::string param;
    // The parameter stops at the first NUL after the command, e.g. "PRCa=1\nb=2\0" gives "PRC" and
    // "a=1\nb=2".
    if (len > 3) param.assign(bytes + 3, strnlen(bytes + 3, len - 3));
    for (const auto& [name, data] : list_) {
        // The first registered name that matches wins, and its handler is the only one called.
        if (same_text(name, command)) {
            if (data.Handler) data.Handler(param);
            return;
        }
    }
}

void TP2PProtoList::Register(TProtoList& list) {
    list.Register("RDY", {"RDY", [this](const std::string& p) { OnReady(p); }});
    list.Register("PRC", {"PRC", [this](const std::string& p) { OnProgress(p); }});
    list.Register("CXT", {"CXT", [this](const std::string& p) { OnExit(p); }});
}

void TP2PProtoList::OnReady(const std::string& param) {
    // An empty parameter posts nothing; otherwise its lines go to the target.
    if (!param.empty()) target_.Post(WM_VIDEO_READY, split_lines(param));
}

void TP2PProtoList::OnProgress(const std::string& param) {
    if (!param.empty()) target_.Post(WM_VIDEO_PROGRESS, split_lines(param));
}

// CXT posts the exit message whatever parameter came with it.
void TP2PProtoList::OnExit(const std::string&) { target_.Post(WM_PROXY_EXIT, {}); }

TP2pMessageControler::TP2pMessageControler(TMessageTarget& target)
    : protos_(target), pipe_(std::make_unique<TDoubleNamedPipe>()) {
    protos_.Register(commands_);
    // OnData runs on the listener thread, so every handler and each Post it makes runs there too.
    pipe_->OnData = [this](const char* b, std::size_t n) { commands_.Dispatch(b, n); };
}

TP2pMessageControler::~TP2pMessageControler() {
    // Stop is set before joining, or Join would wait on a listener that never ends.
    Stop();
    Join();
}

void TP2pMessageControler::Resume() {
    // Starts the thread only once: a thread that has ended but was not joined is not restarted.
    if (!thread_.joinable()) thread_ = std::thread([this] { Execute(); });
}

void TP2pMessageControler::Join() {
    if (thread_.joinable()) thread_.join();
}

void TP2pMessageControler::Execute() {
    std::string error;
    // The controller is always the server side of the pair.
    pipe_->Listen(true, P2P_PIPE_SERVER, stop_, P2P_STOP_WORD, P2P_PIPE_NAME, &error);
    std::lock_guard<std::mutex> g(mu_);
    error_ = error;
    // Done under mu_ so SendCommand sees either a live pipe or null, never one being destroyed.
    pipe_.reset();  // closes the pipes
    terminated_ = true;
}

bool TP2pMessageControler::SendCommand(const std::string& command,
                                       const std::vector<std::string>& items) {
    std::lock_guard<std::mutex> g(mu_);
    if (!pipe_) return false;
    std::string text = command;
    // Items are joined with '&' straight after the command: "DEL" with {"a", "b"} sends
    // "DELa&b\0".
    for (std::size_t i = 0; i < items.size(); ++i) text += (i ? "&" : "") + items[i];
    text += '\0';
    return pipe_->Write(text.data(), text.size());
}

std::string TP2pMessageControler::OpenError() const {
    std::lock_guard<std::mutex> g(mu_);
    return error_;
}

// Finds the first line whose key before '=' matches: {"PATH=/x", "CAPTION=t"} with "PATH" gives
// "/x"; the value keeps any further '='; no match gives "".
std::string line_value(const std::vector<std::string>& lines, const std::string& key) {
    for (const std::string& line : lines) {
        std::size_t eq = line.find('=');
        if (eq != std::string::npos && same_text(line.substr(0, eq), key))
            return line.substr(eq + 1);
    }
    return "";
}

}  // namespace tarvospeed
