// Hot update: unpacking a 50 MB package of 1,000 files against `unzip -q`, downloading
// it from a loopback python3 -m http.server against the `curl` command, and checking its
// signature streamed from the file against libsodium's one-shot check on the bytes in memory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_support.h"
#include "update/HttpTransfer.h"
#include "update/PackageUnpacker.h"
#include "update/StorageFiles.h"
#include "update/UpdateSignature.h"

namespace {

// Times package unpacking, download and signature checking against unzip, curl and a check of the
// whole text in memory. A shared fixture creates a package in a temporary directory and serves it
// from a child Python process; the signed data is built on top of it, with a fresh key pair. Both
// are made on first use, before the timed loops start. After the benchmarks, main prints speed
// ratios and then measures the peak memory of one check of each kind, resetting the peak before
// each.
int sh(const std::string& cmd) {
  // std::system returns a wait status, not an exit code. A shell ended by a signal, or a failed
  // call, yields -1 here, so callers can treat anything but 0 as failure.
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

struct Fixture {
  std::string dir, pkg, url;
  // Size of the compressed package. Each benchmark reports its throughput in these bytes, so both
  // sides of a ratio count the same work.
  long long pkgBytes = 0;
  // Only a positive pid is ever signalled: kill with -1 would reach every process this user may
  // signal.
  pid_t server = -1;

  Fixture() {
    // mkdtemp writes the chosen name over the X's, so the template must be a writable array.
    char templ[] = "/tmp/bench-update-XXXXXX";
    dir = ::mkdtemp(templ);
    pkg = dir + "/srv/packet.zip";
    ::mkdir((dir + "/srv").c_str(), 0755);
    // 1,000 files of 100 KiB in 10 directories, bytes from 16 letters: deflate halves them.
    std::string py = dir + "/make.py";
    FILE* f = std::fopen(py.c_str(), "w");
    // Sixteen equally likely letters carry 4 bits each, so 1,000 files of 102,400 bytes shrink
    // from 102.4 million bytes to roughly 51 million.
    std::fputs(
        "import random, sys, zipfile\n"
        "rnd = random.Random(7)\n"
        "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
        "    for d in range(10):\n"
        "        z.writestr('d%02d/' % d, b'')\n"
        "        for i in range(100):\n"
        "            z.writestr('d%02d/f%03d.bin' % (d, i), bytes(rnd.choices(b'abcdefghijklmnop', "
        "k=102400)))\n",
        f);
    std::fclose(f);
    if (sh("python3 " + py + " " + pkg) != 0) std::abort();
    struct stat st;
    ::stat(pkg.c_str(), &st);
    pkgBytes = st.st_size;

    int out[2];
    if (::pipe(out) != 0) std::abort();
    server = ::fork();
    if (server == 0) {
      ::dup2(out[1], 1);
      // The server logs each request to stderr; only stdout, which carries the port line, goes to
      // the parent.
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::close(out[0]);
      ::execlp("python3", "python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory",
               (dir + "/srv").c_str(), (char*)nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    // Reading up to the newline waits until the server has announced itself. Because the parent
    // has closed its write end, a server that fails to start ends the loop instead of blocking it.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    // The kernel picks the port, so it is taken from the text: "port 40123 (" gives 40123.
    size_t p = line.find("port ");
    url = "http://127.0.0.1:" + std::to_string(p == std::string::npos ? 0 : std::atoi(line.c_str() + p + 5)) +
          "/packet.zip";
  }
  // The server is killed and reaped before its directory is removed.
  ~Fixture() {
    if (server > 0) {
      ::kill(server, SIGKILL);
      ::waitpid(server, nullptr, 0);
    }
    sh("rm -rf " + dir);
  }
};

// Built on the first call and destroyed at normal exit. The benchmarks call it ahead of their
// loops, so making the package is not timed.
Fixture& fx() {
  static Fixture f;
  return f;
}

void freshDir(const std::string& d) {
  sh("rm -rf " + d + " && mkdir -p " + d);
}

void BM_Unpack(benchmark::State& state) {
  Fixture& f = fx();
  const std::string out = f.dir + "/out-ours/";
  for (auto _ : state) {
    // Deleting the previous thousand files stays out of the measured time.
    state.PauseTiming();
    freshDir(out);
    state.ResumeTiming();
    if (!unpackPackage(f.pkg, out)) state.SkipWithError("unpack failed");
  }
  state.SetBytesProcessed(state.iterations() * f.pkgBytes);
}

void BM_UnzipCommand(benchmark::State& state) {
  Fixture& f = fx();
  const std::string out = f.dir + "/out-unzip";
  for (auto _ : state) {
    state.PauseTiming();
    freshDir(out);
    state.ResumeTiming();
    // -o overwrites without asking, so the command cannot stop at a prompt. Its time includes
    // starting a shell and a process.
    if (sh("unzip -q -o " + f.pkg + " -d " + out) != 0) state.SkipWithError("unzip failed");
  }
  state.SetBytesProcessed(state.iterations() * f.pkgBytes);
}

// The downloader's own path: one easy transfer into a storage file, progress computed per report.
void BM_Download(benchmark::State& state) {
  Fixture& f = fx();
  const std::string out = f.dir + "/dl/";
  freshDir(out);
  for (auto _ : state) {
    // A new transfer object for each iteration matches curl, which starts as a new process each
    // time.
    HttpTransfer t;
    int fd = storage::createFile(out, "pkg.zip");
    // Starting at -1 makes the first report count as a change even at 0 percent.
    int last = -1, changes = 0;
    bool ok = t.get(
        f.url, [&](const char* d, size_t n) { return storage::writeAll(fd, d, n); },
        [&](long long now, long long total) {
          // An unknown total gives 0 instead of a division by zero. The casts keep the fraction:
          // 26 of 52 million bytes gives 50.
          int pc =
              total > 0 ? static_cast<int>(static_cast<double>(now) / static_cast<double>(total) * 100) : 0;
          if (pc != last) last = pc, ++changes;
        });
    ::close(fd);
    if (!ok) state.SkipWithError(("download failed: " + t.error()).c_str());
    benchmark::DoNotOptimize(changes);
  }
  state.SetBytesProcessed(state.iterations() * f.pkgBytes);
}

void BM_CurlCommand(benchmark::State& state) {
  Fixture& f = fx();
  // The dl directory is the one BM_Download makes, and that benchmark is registered earlier.
  const std::string out = f.dir + "/dl/curl.zip";
  for (auto _ : state)
    if (sh("curl -s -f -o " + out + " " + f.url) != 0) state.SkipWithError("curl failed");
  state.SetBytesProcessed(state.iterations() * f.pkgBytes);
}

struct SignedPackage {
  std::string pub, sig, prefix, bytes;
  SignedPackage() {
    Fixture& f = fx();
    // sodium_init returns 1 when the library is already set up, so only a negative result is a
    // failure.
    if (sodium_init() < 0) std::abort();
    unsigned char pk[32], sk[64];
    crypto_sign_keypair(pk, sk);
    pub.assign(reinterpret_cast<char*>(pk), 32);
    // The prefix is part of the signed text, so the checks must be given this same string.
    prefix = update_sig::packagePrefix("1", "2");
    if (!update_sig::readWithPrefix(f.pkg, prefix, &bytes)) std::abort();
    sig = update_sig::sign(std::string(reinterpret_cast<char*>(sk), 64), bytes);
  }
};

SignedPackage& signedPackage() {
  static SignedPackage p;
  return p;
}

// The peak resident set since the last reset (Linux: VmHWM, reset through clear_refs).
long peakKiB() {
  FILE* f = std::fopen("/proc/self/status", "r");
  char line[256];
  // Stays -1 when the file cannot be opened or has no such line.
  long kib = -1;
  while (f && std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  if (f) std::fclose(f);
  return kib;
}

// After the write the peak restarts from the present resident size, so a reading taken right away
// serves as a baseline. If the file cannot be opened, the old peak stands.
void resetPeak() {
  FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (f) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

// What the updater does: the package is read from storage in blocks while it is hashed.
void BM_VerifyStreamed(benchmark::State& state) {
  Fixture& f = fx();
  SignedPackage& p = signedPackage();
  for (auto _ : state)
    if (update_sig::verifyFile(p.pub, p.sig, p.prefix, f.pkg) != update_sig::Check::kGood)
      state.SkipWithError("does not verify");
  state.SetBytesProcessed(state.iterations() * f.pkgBytes);
}

// The peer: libsodium's own check, which needs the signed text whole in memory (read here
// from the same file, as the updater did before).
void BM_VerifyOneShotFromFile(benchmark::State& state) {
  Fixture& f = fx();
  SignedPackage& p = signedPackage();
  for (auto _ : state) {
    // Declared inside the loop, so each iteration pays for allocating and filling the whole text
    // as well as checking it.
    std::string msg;
    if (!update_sig::readWithPrefix(f.pkg, p.prefix, &msg) || !update_sig::verify(p.pub, p.sig, msg))
      state.SkipWithError("does not verify");
  }
  state.SetBytesProcessed(state.iterations() * f.pkgBytes);
}

// Real time is needed because unzip and curl work in other processes, whose CPU time is not
// counted in this one's.
BENCHMARK(BM_Unpack)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);
BENCHMARK(BM_UnzipCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);
BENCHMARK(BM_Download)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);
BENCHMARK(BM_CurlCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);
BENCHMARK(BM_VerifyStreamed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);
BENCHMARK(BM_VerifyOneShotFromFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

}  // namespace

int main(int argc, char** argv) {
  // Full run names here carry iteration and real-time suffixes; keeping figures by function name
  // lets the short names below find them.
  bench::Collector rep(bench::Measure::BytesPerSecond, bench::Key::Function);
  bench::run(&argc, argv, &rep);
  std::printf("package: %lld bytes, 1000 files\n", fx().pkgBytes);
  bench::printRatio(rep, "BM_Unpack", "BM_UnzipCommand", "unpackPackage / unzip -q", "(goal >= 1.0x)");
  bench::printRatio(rep, "BM_Download", "BM_CurlCommand", "HttpTransfer download / curl", "(goal >= 0.9x)");
  bench::printRatio(rep, "BM_VerifyStreamed", "BM_VerifyOneShotFromFile", "streamed verify / one-shot verify",
                    "(goal >= 0.9x)");
  // Peak memory of one check each, the peak reset before each.
  SignedPackage& p = signedPackage();
  // Swapping with an empty temporary gives up the buffer, which clear would keep, so the baseline
  // does not include this copy of the package.
  std::string().swap(p.bytes);
  resetPeak();
  long base = peakKiB();
  update_sig::verifyFile(p.pub, p.sig, p.prefix, fx().pkg);
  long streamed = peakKiB() - base;
  // Without a second reset the streamed check's peak would be part of the next baseline and hide
  // growth.
  resetPeak();
  base = peakKiB();
  {
    std::string msg;
    update_sig::readWithPrefix(fx().pkg, p.prefix, &msg);
    update_sig::verify(p.pub, p.sig, msg);
  }
  // The peak is a high-water mark, so it still covers msg, which is already destroyed here.
  long oneShot = peakKiB() - base;
  std::printf("peak resident growth of one check: streamed %ld KiB, one-shot %ld KiB (package %lld KiB)\n",
              streamed, oneShot, fx().pkgBytes / 1024);
  return 0;
}
