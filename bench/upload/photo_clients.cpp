// Sends photo items (a preview and a 1-3 MB full image each, with realistic
// repeated file names) from several concurrent clients to 127.0.0.1:PORT and
// prints one JSON line: items committed per second and the p50/p99 latency
// of one upload.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// Declared bare in the request header; each delimiter in a body puts "--" in front of it, and the
// last one also has "--" behind.
const std::string boundary = "vantrel-photo-bench-4f1d";

// Ends with a line break so that the next delimiter can follow directly; body_of relies on this
// when it joins the parts.
std::string field(const std::string& name, const std::string& value) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}

std::string body_of(const std::string& id, bool preview, const std::string& name, long date, std::string_view bytes) {
    std::string body = field("Id", id) + field("type", preview ? "2" : "1") + field("mediaType", "1") +
                       field("originType", "1") + field("fileDate", std::to_string(date));
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
            "\"\r\nContent-Type: image/jpeg\r\n\r\n";
    // The id also lengthens the file: it holds id.size() + bytes.size() bytes.
    body += id;  // every item's bytes differ
    body += bytes;
    // The leading line break belongs to the delimiter, not to the file's bytes.
    body += "\r\n--" + boundary + "--\r\n";
    return body;
}

// One POST on a fresh connection; true when the reply says code 1.
bool post(unsigned port, const std::string& body) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return false;
    }
    // "connection: close" is what ends the read loop below: the reply is read until end of stream,
    // without parsing its length.
    std::string request = "POST /upload HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\ncontent-type: "
                          "multipart/form-data; boundary=" +
                          boundary + "\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n";
    request += body;
    // A view into request, which must stay unchanged until the loop is done.
    std::string_view rest = request;
    while (!rest.empty()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a connection
        // closed by the server into an error here instead of a SIGPIPE that would end the whole
        // process.
        const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        // No return here: a reply sent before the whole body was taken can still be read and
        // decides the result.
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    std::string reply;
    char buffer[4096];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // A plain text match: the comma keeps "code":10 from passing, and an empty reply counts as
    // failure.
    return reply.find("\"code\":1,") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s PORT ITEMS CLIENTS\n", argv[0]);
        return 2;
    }
    const unsigned port = static_cast<unsigned>(std::atoi(argv[1]));
    const int items = std::atoi(argv[2]);
    const int clients = std::atoi(argv[3]);
    std::mt19937_64 random(42);
    // 3 MiB, one byte more than the largest full image, so both substr calls below get their full
    // length. The clients share it without a lock because they only read it.
    std::string pool(3 << 20, '\0');
    for (auto& c : pool) c = static_cast<char>(random());

    std::mutex mutex;  // guards latencies
    std::vector<double> latencies;
    std::atomic<int> failures{0};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int client = 0; client < clients; ++client) {
        threads.emplace_back([&, client] {
            std::mt19937 sizes(static_cast<unsigned>(client));
            // Strides share out the items without a common counter: with 4 clients, client 1 sends
            // items 1, 5, 9 and so on.
            for (int item = client; item < items; item += clients) {
                const std::string id = "bench-" + std::to_string(item);
                const std::string stem = "IMG_" + std::to_string(1000 + item % 700);
                // Names repeat every 700 items, dates every 1000: items 0 and 700 are both
                // IMG_1000 but 700 days apart. Name and date together repeat only after 7000
                // items.
                const long date = 1'600'000'000L + (item % 1000) * 86'400L;
                // From 1 MiB to one byte under 3 MiB; the preview has 100,000 to 299,999 bytes.
                const std::size_t full = (1u << 20) + sizes() % (2u << 20);
                const std::size_t small = 100'000 + sizes() % 200'000;
                // Both bodies are built before the first clock reading, so the latency covers
                // connecting, sending and reading the reply only. The full image goes out once the
                // preview's post has returned.
                for (const auto& body : {body_of(id, true, stem + ".JPG", date, std::string_view(pool).substr(0, small)),
                                         body_of(id, false, stem + ".JPG", date, std::string_view(pool).substr(0, full))}) {
                    const auto sent = Clock::now();
                    if (!post(port, body)) ++failures;
                    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
                    // Taken after the latency is computed, so waiting for other clients is not
                    // counted in it.
                    std::lock_guard lock(mutex);
                    latencies.push_back(ms);
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(latencies.begin(), latencies.end());
    const auto percentile = [&](double p) {
        // The index is rounded down: of 150 samples, p99 takes index 148. The min keeps a p of 1
        // inside the vector.
        return latencies.empty() ? 0.0 : latencies[std::min(latencies.size() - 1, static_cast<std::size_t>(p * static_cast<double>(latencies.size())))];
    };
    std::printf("{\"items\":%d,\"seconds\":%.3f,\"items_per_second\":%.2f,\"p50_ms\":%.2f,\"p99_ms\":%.2f,\"failures\":%d}\n",
                items, seconds, items / seconds, percentile(0.50), percentile(0.99), failures.load());
    return failures.load() == 0 ? 0 : 1;
}
