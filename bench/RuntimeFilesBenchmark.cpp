// What the runtime directory readers cost the tick. Every tick reads the flag and, while supervision is
// on, the heartbeat: BM_TickReads is that pair on a record as the writer library writes it
// (kiv::runtime::heartbeatText). The others show the
// bounds: the parse alone, the largest heartbeat still read (64 KiB), and a runaway file, which is
// refused from its size without being read. Each reader alone, at several process counts, is in
// SupervisionBenchmark.cpp.

#include "guardian/HeartbeatRecord.hpp"
#include "guardian/RuntimeFiles.hpp"

#include "contract/MainApplication.hpp"
#include "platform/Date.hpp"
#include "platform/ProcessInfo.hpp"
#include "runtime/RuntimeWriter.hpp"

#include "tests/support/FileContents.hpp"
#include "tests/support/ScratchDirectory.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;

const std::int64_t ownPID = platform::ProcessInfo::processIdentifier();

// This process's record, stamped now.
std::string currentRecord() {
    return kiv::runtime::heartbeatText(kiv::runtime::Heartbeat::current());
}

using testsupport::writeWhole;

// A scratch runtime directory holding "yes" and a fresh heartbeat of this process.
class ScratchRuntime {
  public:
    ScratchRuntime() {
        writeWhole(path() / std::string(contract::recoveryFlagFileName),
                   std::string(contract::recoveryFlagOn));
        writeWhole(heartbeat(), currentRecord());
    }

    const fs::path& path() const { return scratch_.path(); }
    fs::path heartbeat() const { return path() / std::string(contract::heartbeatFileName); }

    // Replaces the heartbeat with its own record followed by spaces up to `size` bytes.
    void padHeartbeat(std::size_t size) const {
        std::string record = currentRecord();
        record.resize(size, ' ');
        writeWhole(heartbeat(), record);
    }

  private:
    testsupport::ScratchDirectory scratch_{"kiv-runtime-bench"};
};

// The tick's heartbeat reader on the heartbeat of `files`.
std::optional<double> heartbeatAge(const RuntimeFileLocations& files) {
    return readHeartbeatFile(files.heartbeat, platform::Date::now(), ownPID).heartbeatAge();
}

void BM_TickReads(benchmark::State& state) {
    const ScratchRuntime runtime;
    const RuntimeFileLocations files(runtime.path());
    for (auto _ : state) {
        const bool wanted = readRecoveryFlagFile(files.recoveryFlag) == RecoveryFlag::on;
        const std::optional<double> age = heartbeatAge(files);
        if (!wanted || !age) {
            state.SkipWithError("the runtime files did not read back");
            break;
        }
        benchmark::DoNotOptimize(age);
    }
}
BENCHMARK(BM_TickReads);

// The record's rules without the file: the JSON parse and the number checks.
void BM_HeartbeatAgeFromRecord(benchmark::State& state) {
    const std::string record = currentRecord();
    for (auto _ : state) {
        const std::optional<double> age =
            heartbeatFromRecord(record, platform::Date::now(), ownPID).heartbeatAge();
        if (!age) {
            state.SkipWithError("the record did not parse");
            break;
        }
        benchmark::DoNotOptimize(age);
    }
    state.SetLabel(std::to_string(record.size()) + " bytes");
}
BENCHMARK(BM_HeartbeatAgeFromRecord);

// The most a heartbeat can cost: a record padded to exactly the limit is still read and parsed.
void BM_ReadHeartbeatAgeAtLimit(benchmark::State& state) {
    const ScratchRuntime runtime;
    runtime.padHeartbeat(heartbeatRecordLimit);
    const RuntimeFileLocations files(runtime.path());
    for (auto _ : state) {
        const std::optional<double> age = heartbeatAge(files);
        if (!age) {
            state.SkipWithError("the 64 KiB heartbeat did not read back");
            break;
        }
        benchmark::DoNotOptimize(age);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(heartbeatRecordLimit));
}
BENCHMARK(BM_ReadHeartbeatAgeAtLimit);

// A runaway heartbeat (64 MiB) costs no more than opening it.
void BM_ReadHeartbeatAgeRunaway(benchmark::State& state) {
    const ScratchRuntime runtime;
    runtime.padHeartbeat(64u << 20);
    const RuntimeFileLocations files(runtime.path());
    for (auto _ : state) {
        const std::optional<double> age = heartbeatAge(files);
        if (age) {
            state.SkipWithError("the runaway heartbeat was read");
            break;
        }
        benchmark::DoNotOptimize(age);
    }
}
BENCHMARK(BM_ReadHeartbeatAgeRunaway);

} // namespace
