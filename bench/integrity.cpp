// Game-file check benchmark on a generated tree shaped like the game: ~20 000 files, most of
// them small scripts, a few hundred MB of binaries and loose art, and zip archives of a few
// hundred MB each. It prints, as rows of tab-separated "benchmark, measure, value, target,
// verdict", how our code compares with the usual tools on the same files:
//   - our XXH64 against libxxhash on one core, in memory;
//   - the full level with an empty hash cache against `xargs -P8 xxhsum -H1` (warm page cache);
//   - the strict level against `xargs -P8 sha256sum` over the files that level digests;
//   - the full level with a warm hash cache against the size level (the median of pairs of
//     checks that take turns);
//   - the peak memory of a process that runs the checks.
//
//   bench_integrity [--size-gb N] [--root DIR] [--rounds N]
//
// The tree goes to /tmp/korvat-bench-integrity-<size> and is reused while its stamp matches.
// The checks run in a child process (this program with --checks) so that its peak memory
// (the peak resident set) counts only the checks and the parsed manifest, not the generator or the
// in-memory hash buffers of this process.
#include <openssl/evp.h>
#include <xxhash.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "measure.h"
#include "integrity/manifest.h"
#include "integrity/verify.h"
#include "integrity/xxhash.h"
#include "platform/census.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace {

constexpr int kLayoutVersion = 2;  // bump when the generated tree changes shape
constexpr std::uint64_t kMiB = 1024 * 1024;

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void Progress(const std::string& text) { std::fprintf(stderr, "bench_integrity: %s\n", text.c_str()); }

[[noreturn]] void Die(const std::string& text) {
    std::fprintf(stderr, "bench_integrity: %s\n", text.c_str());
    std::exit(1);
}

// A deterministic generator, so that a tree made twice is the same tree.
struct Rng {
    std::uint64_t s;
    std::uint64_t Next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    std::uint64_t Between(std::uint64_t lo, std::uint64_t hi) { return lo + Next() % (hi - lo + 1); }
    void Fill(unsigned char* out, std::size_t n) {
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            const std::uint64_t v = Next();
            std::memcpy(out + i, &v, 8);
        }
        for (; i < n; ++i) out[i] = static_cast<unsigned char>(Next());
    }
};

std::string Hex(const unsigned char* bytes, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// Writes one file and digests it on the way with the reference libraries (libxxhash, OpenSSL),
// so the generated lists carry the digests the checks must find.
class DigestingWriter {
public:
    explicit DigestingWriter(const fs::path& path) : out_(path, std::ios::binary | std::ios::trunc) {
        if (!out_) Die("cannot write " + path.string());
        xxh_ = XXH64_createState();
        XXH64_reset(xxh_, 0);
        sha_ = EVP_MD_CTX_new();
        EVP_DigestInit_ex(sha_, EVP_sha256(), nullptr);
    }
    ~DigestingWriter() {
        XXH64_freeState(xxh_);
        EVP_MD_CTX_free(sha_);
    }
    void Write(const void* data, std::size_t n) {
        out_.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
        XXH64_update(xxh_, data, n);
        EVP_DigestUpdate(sha_, data, n);
        size_ += n;
    }
    std::uint64_t size() const { return size_; }
    void Finish(std::string& xxh_hex, std::string& sha_hex) {
        out_.close();
        if (!out_) Die("write failed");
        char buf[17];
        std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(XXH64_digest(xxh_)));
        xxh_hex = buf;
        unsigned char md[32];
        unsigned int len = 0;
        EVP_DigestFinal_ex(sha_, md, &len);
        sha_hex = Hex(md, len);
    }

private:
    std::ofstream out_;
    XXH64_state_t* xxh_;
    EVP_MD_CTX* sha_;
    std::uint64_t size_ = 0;
};

void Put16(std::string& o, std::uint32_t v) {
    o += static_cast<char>(v & 0xFF);
    o += static_cast<char>((v >> 8) & 0xFF);
}
void Put32(std::string& o, std::uint32_t v) {
    Put16(o, v & 0xFFFF);
    Put16(o, v >> 16);
}

struct ListedFile {
    std::string path;  // game-relative, with '/' separators, no leading '/'
    std::uint64_t size = 0;
    std::string xxh64;
    std::string sha256;
    bool strict_digested = false;  // scripts, UI and binaries
};

struct Member {
    std::string name;
    std::uint64_t size;
    std::uint32_t crc;
};

struct Tree {
    fs::path root, game, cache, manifest, all_list, strict_list;
    explicit Tree(const fs::path& r)
        : root(r), game(r / "game"), cache(r / "cache"), manifest(r / "reference.manifest"),
          all_list(r / "all.list"), strict_list(r / "strict.list") {}
    fs::path stamp() const { return root / "ready"; }
};

ListedFile WriteRandomFile(const fs::path& game, const std::string& rel, std::uint64_t size, Rng& rng,
                           std::vector<unsigned char>& buffer) {
    fs::create_directories((game / rel).parent_path());
    DigestingWriter w(game / rel);
    for (std::uint64_t left = size; left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
        rng.Fill(buffer.data(), n);
        w.Write(buffer.data(), n);
        left -= n;
    }
    ListedFile f;
    f.path = rel;
    f.size = size;
    w.Finish(f.xxh64, f.sha256);
    return f;
}

// A zip archive of stored members (the game's archives are mostly stored or lightly packed;
// the checks read only the central directory, so the method does not matter to them).
ListedFile WriteArchive(const fs::path& game, const std::string& rel, std::uint64_t target, Rng& rng,
                        std::vector<Member>& members) {
    fs::create_directories((game / rel).parent_path());
    DigestingWriter w(game / rel);
    std::string directory;
    std::vector<unsigned char> data(2 * kMiB);
    std::uint32_t count = 0;
    while (w.size() < target) {
        const std::uint64_t size = std::min<std::uint64_t>(rng.Between(8 * 1024, 2 * kMiB), target - w.size());
        rng.Fill(data.data(), size);
        const auto crc = static_cast<std::uint32_t>(crc32(0, data.data(), static_cast<uInt>(size)));
        const std::string name = "art/shapes/part" + std::to_string(count++) + ".dae";
        const auto offset = static_cast<std::uint32_t>(w.size());
        std::string local;
        Put32(local, 0x04034b50);
        Put16(local, 20);
        Put16(local, 0);
        Put16(local, 0);  // stored
        Put32(local, 0);
        Put32(local, crc);
        Put32(local, static_cast<std::uint32_t>(size));
        Put32(local, static_cast<std::uint32_t>(size));
        Put16(local, static_cast<std::uint32_t>(name.size()));
        Put16(local, 0);
        local += name;
        w.Write(local.data(), local.size());
        w.Write(data.data(), size);

        Put32(directory, 0x02014b50);
        Put16(directory, 0x031e);
        Put16(directory, 20);
        Put16(directory, 0);
        Put16(directory, 0);
        Put32(directory, 0);
        Put32(directory, crc);
        Put32(directory, static_cast<std::uint32_t>(size));
        Put32(directory, static_cast<std::uint32_t>(size));
        Put16(directory, static_cast<std::uint32_t>(name.size()));
        Put16(directory, 0);
        Put16(directory, 0);
        Put16(directory, 0);
        Put16(directory, 0);
        Put32(directory, 0);
        Put32(directory, offset);
        directory += name;
        members.push_back({name, size, crc});
    }
    const auto directory_offset = static_cast<std::uint32_t>(w.size());
    const auto directory_size = static_cast<std::uint32_t>(directory.size());
    Put32(directory, 0x06054b50);
    Put16(directory, 0);
    Put16(directory, 0);
    Put16(directory, count);
    Put16(directory, count);
    Put32(directory, directory_size);
    Put32(directory, directory_offset);
    Put16(directory, 0);
    w.Write(directory.data(), directory.size());
    ListedFile f;
    f.path = rel;
    f.size = w.size();
    w.Finish(f.xxh64, f.sha256);
    return f;
}

// The list order for xargs: no two large files in one batch of `batch` paths, so each big file
// gets a process of its own: the best that a fixed `xargs -n` can do.
void WriteXargsList(const fs::path& list, const fs::path& game, std::vector<const ListedFile*> files,
                    std::size_t batch) {
    std::stable_sort(files.begin(), files.end(), [](auto* a, auto* b) { return a->size > b->size; });
    std::vector<const ListedFile*> big, small;
    for (auto* f : files) (f->size >= 4 * kMiB ? big : small).push_back(f);
    std::ofstream out(list);
    std::size_t s = 0;
    for (std::size_t b = 0; b < big.size() || s < small.size(); ++b) {
        std::size_t in_batch = 0;
        if (b < big.size()) {
            out << (game / big[b]->path).string() << '\n';
            ++in_batch;
        }
        for (; in_batch < batch && s < small.size(); ++in_batch) out << (game / small[s++]->path).string() << '\n';
    }
}

constexpr std::size_t kXargsBatch = 32;

void Generate(const Tree& t, double size_gb) {
    Progress("generating a tree of about " + std::to_string(size_gb) + " GB in " + t.root.string());
    std::error_code ec;
    fs::remove_all(t.root, ec);
    fs::create_directories(t.game);
    fs::create_directories(t.cache);
    const auto total = static_cast<std::uint64_t>(size_gb * 1024 * kMiB);
    Rng rng{0x9e3779b97f4a7c15ull};
    std::vector<unsigned char> buffer(kMiB);
    std::vector<ListedFile> files;
    std::uint64_t used = 0;
    auto add = [&](ListedFile f, bool strict) {
        f.strict_digested = strict;
        used += f.size;
        files.push_back(std::move(f));
    };

    // Scripts and UI: most of the files, a small share of the bytes.
    for (int i = 0; i < 15000; ++i) {
        const std::string rel = "lua/" + std::string(i % 3 ? "vehicle" : "ge") + "/extensions/m" +
                                std::to_string(i / 100) + "/script" + std::to_string(i) + ".lua";
        add(WriteRandomFile(t.game, rel, rng.Between(300, 20000), rng, buffer), true);
    }
    for (int i = 0; i < 3000; ++i) {
        const std::string rel = "ui/modules/m" + std::to_string(i / 50) + "/view" + std::to_string(i) +
                                (i % 2 ? ".js" : ".html");
        add(WriteRandomFile(t.game, rel, rng.Between(200, 60000), rng, buffer), true);
    }
    // Loose art and settings, judged by size and (at full) by digest.
    const std::uint64_t loose_budget = total / 12;
    for (int i = 0; i < 1950; ++i) {
        const std::string rel = "gameengine/art/set" + std::to_string(i / 100) + "/tex" + std::to_string(i) + ".dds";
        add(WriteRandomFile(t.game, rel, std::max<std::uint64_t>(4096, loose_budget / 1950), rng, buffer), false);
    }
    // Binaries: digested at strict.
    const std::uint64_t bin_budget = total / 16;
    add(WriteRandomFile(t.game, "Bin64/BeamNG.drive.x64.exe", bin_budget / 3, rng, buffer), true);
    for (int i = 0; i < 24; ++i)
        add(WriteRandomFile(t.game, "Bin64/lib" + std::to_string(i) + ".dll", bin_budget * 2 / 3 / 24, rng, buffer),
            true);
    add(WriteRandomFile(t.game, "BeamNG.drive.exe", 2 * kMiB, rng, buffer), true);

    // Archives: what is left, in pieces of about 300 MB.
    std::map<std::string, std::vector<Member>> archives;
    const std::uint64_t rest = used < total ? total - used : 64 * kMiB;
    const std::uint64_t count = std::max<std::uint64_t>(1, (rest + 150 * kMiB) / (300 * kMiB));
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::string rel = "content/vehicles/pack" + std::to_string(i) + ".zip";
        std::vector<Member> members;
        add(WriteArchive(t.game, rel, std::max<std::uint64_t>(kMiB, rest / count), rng, members), false);
        archives[rel] = std::move(members);
        Progress("archive " + std::to_string(i + 1) + " of " + std::to_string(count) + " written");
    }

    // The game's own list (xxHash64), then the reference manifest (SHA-256), which lists the
    // game's list too.
    nlohmann::json data = nlohmann::json::array();
    for (const auto& f : files) data.push_back({"/" + f.path, f.size, f.xxh64});
    const std::string list_text = nlohmann::json{{"buildinfo", "bench 0.32.1"}, {"format", 1}, {"integritydata", data}}.dump();
    {
        std::vector<unsigned char> bytes(list_text.begin(), list_text.end());
        ListedFile f;
        DigestingWriter w(t.game / "integrity.json");
        w.Write(bytes.data(), bytes.size());
        f.path = "integrity.json";
        f.size = w.size();
        w.Finish(f.xxh64, f.sha256);
        files.push_back(f);  // in the reference only: the game's list does not list itself
    }
    nlohmann::json root = nlohmann::json::array();
    for (const auto& f : files) root.push_back({f.path, f.size, f.sha256});
    nlohmann::json arch = nlohmann::json::object();
    for (const auto& [path, members] : archives) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& m : members) list.push_back({m.name, m.size, m.crc});
        arch[path] = list;
    }
    const std::string manifest_text = nlohmann::json{{"format", 2}, {"game", "BeamNG.drive"}, {"build", 321},
                                                     {"root", root}, {"root_complete", true}, {"archives", arch},
                                                     {"volatile", nlohmann::json::array()}}
                                          .dump();
    std::string frame(ZSTD_compressBound(manifest_text.size()), '\0');
    const std::size_t n = ZSTD_compress(frame.data(), frame.size(), manifest_text.data(), manifest_text.size(), 3);
    if (ZSTD_isError(n)) Die("zstd failed");
    frame.resize(n);
    std::ofstream(t.manifest, std::ios::binary) << frame;

    std::vector<const ListedFile*> all, strict;
    for (const auto& f : files) {
        if (f.path == "integrity.json") continue;
        all.push_back(&f);
        if (f.strict_digested) strict.push_back(&f);
    }
    WriteXargsList(t.all_list, t.game, all, kXargsBatch);
    WriteXargsList(t.strict_list, t.game, strict, kXargsBatch);
    std::ofstream(t.stamp()) << kLayoutVersion << ' ' << size_gb << '\n';
    Progress("tree ready: " + std::to_string(files.size()) + " files, " + std::to_string(used / kMiB) + " MiB");
}

bool TreeReady(const Tree& t, double size_gb) {
    std::ifstream in(t.stamp());
    int version = 0;
    double size = 0;
    return (in >> version >> size) && version == kLayoutVersion && size == size_gb && fs::exists(t.manifest);
}

// Reads every listed file once, so that all timings below see a warm page cache.
void WarmPageCache(const fs::path& list) {
    std::ifstream in(list);
    std::vector<char> buffer(kMiB);
    std::string path;
    while (std::getline(in, path)) {
        std::ifstream f(path, std::ios::binary);
        while (f.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || f.gcount() > 0) {
        }
    }
}

double TimeCommand(const std::string& command, int rounds) {
    double best = 1e30;
    for (int i = 0; i < rounds; ++i) {
        const double start = Now();
        if (std::system(command.c_str()) != 0) Die("command failed: " + command);
        best = std::min(best, Now() - start);
    }
    return best;
}

// ---- the checks, in a child process ------------------------------------------------------

struct CheckTimes {
    double full_empty = 1e30, full_warm = 1e30, size = 1e30, strict = 1e30;
    double warm_ratio = 0;  // the median of the warm-cache / size-level pairs of the child
    long peak_kb = 0;
};

// The pairs of a warm-cache check and a size-level check that a round takes turns with.
constexpr int kWarmPairs = 5;

double TimeVerify(const Tree& t, Integrity::Level level, const Integrity::StrictOptions* strict) {
    const double start = Now();
    const Integrity::Result r = Integrity::Verify(t.game, level, t.cache, 12, nullptr, strict);
    const double seconds = Now() - start;
    const std::string line = Integrity::ReportText(r);
    Progress(line + " (" + std::to_string(seconds) + " s)");
    if (!r.error.empty() || line.rfind("game files verified: ", 0) != 0) Die("the check did not pass: " + line);
    return seconds;
}

int RunChecks(const Tree& t, int rounds) {
    std::ifstream in(t.manifest, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Integrity::Manifest manifest;
    std::string error;
    if (!Integrity::ParseManifest(bytes, manifest, error)) Die("reference manifest: " + error);
    Integrity::StrictOptions strict;
    strict.reference = &manifest;
    strict.binaries_by_size = false;

    CheckTimes times;
    const fs::path hash_cache = t.cache / "game_integrity_cache.json";
    std::vector<double> warm_ratios;
    for (int i = 0; i < rounds; ++i) {
        fs::remove(hash_cache);
        times.full_empty = std::min(times.full_empty, TimeVerify(t, Integrity::Level::full, nullptr));
        for (int pair = 0; pair < kWarmPairs; ++pair) {
            const double warm = TimeVerify(t, Integrity::Level::full, nullptr);
            const double size = TimeVerify(t, Integrity::Level::size, nullptr);
            times.full_warm = std::min(times.full_warm, warm);
            times.size = std::min(times.size, size);
            warm_ratios.push_back(warm / size);
        }
        times.strict = std::min(times.strict, TimeVerify(t, Integrity::Level::strict, &strict));
    }
    std::printf("%.6f %.6f %.6f %.6f %.6f %ld\n", times.full_empty, times.full_warm, times.size, times.strict,
                bench::Median(warm_ratios), static_cast<long>(platform::PeakResidentKiB()));
    return 0;
}

CheckTimes ChecksInChild(const char* self, const Tree& t, int rounds) {
    const std::string command = std::string("'") + self + "' --checks --root '" + t.root.string() +
                                "' --rounds " + std::to_string(rounds);
    std::string output;
    const int code = platform::RunShellCommand(command, output);
    if (code == -1 && output.empty()) Die("cannot start the checks");
    CheckTimes c;
    const int got = std::sscanf(output.c_str(), "%lf %lf %lf %lf %lf %ld", &c.full_empty, &c.full_warm, &c.size,
                                &c.strict, &c.warm_ratio, &c.peak_kb);
    if (code != 0 || got != 6) Die("the checks failed");
    return c;
}

// ---- XXH64 on one core -------------------------------------------------------------------

double BestThroughput(const std::function<std::uint64_t(const unsigned char*, std::size_t)>& hash,
                      const std::vector<unsigned char>& data, int rounds, std::uint64_t& sink) {
    double best = 0;
    for (int r = 0; r < rounds; ++r) {
        const double start = Now();
        for (int i = 0; i < 16; ++i) sink += hash(data.data(), data.size());
        best = std::max(best, 16.0 * static_cast<double>(data.size()) / (Now() - start));
    }
    return best;
}

void Row(const std::string& measure, double value, const std::string& target, bool ok) {
    std::printf("integrity\t%s\t%.2f\t%s\t%s\n", measure.c_str(), value, target.c_str(), ok ? "ok" : "MISS");
}

}  // namespace

int main(int argc, char** argv) {
    try {
        double size_gb = 3;
        int rounds = 5;
        fs::path root;
        bool checks = false;
        for (int i = 1; i < argc; ++i) {
            const std::string a = argv[i];
            if (a == "--size-gb" && i + 1 < argc) size_gb = std::stod(argv[++i]);
            else if (a == "--root" && i + 1 < argc) root = argv[++i];
            else if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::stoi(argv[++i]));
            else if (a == "--checks") checks = true;
            else Die("usage: bench_integrity [--size-gb N] [--root DIR] [--rounds N]");
        }
        if (root.empty()) {
            std::ostringstream name;
            name << "korvat-bench-integrity-" << size_gb << "g";
            root = fs::temp_directory_path() / name.str();
        }
        const Tree tree(root);
        if (checks) return RunChecks(tree, rounds);

        if (!TreeReady(tree, size_gb)) Generate(tree, size_gb);
        else Progress("reusing the tree in " + root.string());

        // XXH64 in memory, one core: 64 MiB of noise hashed 16 times a round.
        std::vector<unsigned char> noise(64 * kMiB);
        Rng rng{42};
        rng.Fill(noise.data(), noise.size());
        std::uint64_t sink = 0;
        if (Integrity::Xxh64(noise.data(), noise.size(), 0) != XXH64(noise.data(), noise.size(), 0))
            Die("our XXH64 disagrees with libxxhash");
        const double ours = BestThroughput([](auto* p, std::size_t n) { return Integrity::Xxh64(p, n, 0); }, noise,
                                           rounds + 2, sink);
        const double lib = BestThroughput([](auto* p, std::size_t n) { return XXH64(p, n, 0); }, noise, rounds + 2,
                                          sink);
        noise = {};
        Progress("XXH64 ours " + std::to_string(ours / 1e9) + " GB/s, libxxhash " + std::to_string(lib / 1e9) +
                 " GB/s (" + std::to_string(sink & 1) + ")");

        Progress("warming the page cache");
        WarmPageCache(tree.all_list);
        // Each round times the tools and then our checks, one after the other, and the best of
        // each is kept: on a shared machine the load changes from minute to minute, and taking
        // all rounds of one side first would compare two different machines.
        const std::string xargs = "xargs -d '\\n' -P8 -n " + std::to_string(kXargsBatch) + " ";
        const std::string xxhsum_command = xargs + "xxhsum -H1 < '" + tree.all_list.string() + "' > /dev/null 2>&1";
        const std::string sha256sum_command =
            xargs + "sha256sum < '" + tree.strict_list.string() + "' > /dev/null 2>&1";
        double xxhsum = 1e30, sha256sum = 1e30;
        CheckTimes c;
        // The warm cache against the size level: each round's child takes turns between the two
        // checks, and the figure is the median of the rounds' medians, as a change in the
        // machine's load touches both alike.
        std::vector<double> warm_ratios;
        for (int r = 0; r < rounds; ++r) {
            xxhsum = std::min(xxhsum, TimeCommand(xxhsum_command, 1));
            sha256sum = std::min(sha256sum, TimeCommand(sha256sum_command, 1));
            const CheckTimes round = ChecksInChild(argv[0], tree, 1);
            c.full_empty = std::min(c.full_empty, round.full_empty);
            c.full_warm = std::min(c.full_warm, round.full_warm);
            c.size = std::min(c.size, round.size);
            c.strict = std::min(c.strict, round.strict);
            c.peak_kb = std::max(c.peak_kb, round.peak_kb);
            warm_ratios.push_back(round.warm_ratio);
        }
        Progress("xargs xxhsum " + std::to_string(xxhsum) + " s, xargs sha256sum " + std::to_string(sha256sum) + " s");
        Progress("full (empty cache) " + std::to_string(c.full_empty) + " s, full (warm cache) " +
                 std::to_string(c.full_warm) + " s, size " + std::to_string(c.size) + " s, strict " +
                 std::to_string(c.strict) + " s");

        const double xxh_ratio = ours / lib;
        const double full_ratio = xxhsum / c.full_empty;
        const double strict_ratio = sha256sum / c.strict;
        const double warm_ratio = bench::Median(warm_ratios);
        const double peak_mb = static_cast<double>(c.peak_kb) / 1024.0;
        Row("XXH64 throughput, ours / libxxhash (1 core)", xxh_ratio, ">= 0.90", xxh_ratio >= 0.9);
        Row("full, empty cache: throughput / xargs -P8 xxhsum -H1", full_ratio, ">= 0.80", full_ratio >= 0.8);
        Row("strict: throughput / xargs -P8 sha256sum", strict_ratio, ">= 0.90", strict_ratio >= 0.9);
        Row("full, warm cache: time / size level", warm_ratio, "<= 1.10", warm_ratio <= 1.1);
        Row("peak memory of the checks (MB)", peak_mb, "< 64", peak_mb < 64);
        return 0;
    } catch (const std::exception& e) {
        Die(std::string("error: ") + e.what());
    }
}
