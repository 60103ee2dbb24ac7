/*
 * Runs the witness tool as a child process and reads what it says from a file it writes, one file
 * per client inside a shared folder. Every wait polls that file while Qt's events run, through
 * `processEventsUntil`. `received()` hides everything up to "ready", while the grab holder is
 * judged by its first line, which comes before "ready".
 */
#include "x11/WitnessClient.h"

#include <algorithm>
#include <fstream>

#include "x11/X11Application.h"

namespace orvessa::test {
namespace {

using namespace std::chrono_literals;

const std::string tool = std::string(ORVESSA_BINARY_DIR) + "/tests/tool_x11_witness";

// One folder for the whole program, made on first use.
TempDir& outputFolder() {
  static TempDir folder;
  return folder;
}

std::string nextOutputFile(const TempDir& folder) {
  // Shared by every call: the first file is witness-1.txt, the next witness-2.txt, so no two
  // clients share a file.
  static int made = 0;
  return (folder / ("witness-" + std::to_string(++made) + ".txt")).string();
}

std::unique_ptr<WitnessClient> startedUntil(std::unique_ptr<WitnessClient> client,
                                            const std::string& line, std::string& whyNot) {
  // On failure the reason lists each line it did write, in brackets.
  if (client->waitFor(line, 5s)) return client;
  whyNot = "the witness never said \"" + line + "\"; it said:";
  for (const auto& said : client->received()) whyNot += " [" + said + "]";
  return nullptr;
}

}  // namespace

// outputFile_ is declared before process_, so it is already set when process_ is built with it.
WitnessClient::WitnessClient(const std::string& mode, const TempDir& folder)
    : outputFile_(nextOutputFile(folder)), process_({tool, mode}, outputFile_) {}

std::unique_ptr<WitnessClient> WitnessClient::watching(std::string& whyNot) {
  std::unique_ptr<WitnessClient> client(new WitnessClient("watch", outputFolder()));
  return startedUntil(std::move(client), "ready", whyNot);
}

std::unique_ptr<WitnessClient> WitnessClient::holdingKeyboardGrab(std::string& whyNot) {
  std::unique_ptr<WitnessClient> client(new WitnessClient("hold-keyboard-grab", outputFolder()));
  // Its answer comes before "ready" would: read every line.
  if (processEventsUntil([&] { return !client->allLines().empty(); }, 5s) &&
      client->allLines().front() == "keyboard-grab success") {
    return client;
  }
  whyNot = "the witness could not take the keyboard grab";
  for (const auto& said : client->allLines()) whyNot += " [" + said + "]";
  return nullptr;
}

std::string WitnessClient::probeGrab(const std::string& device) {
  std::string answer = runTool({tool, "probe-grab", device}).output;
  while (!answer.empty() && answer.back() == '\n') answer.pop_back();
  return answer;
}

std::vector<std::string> WitnessClient::allLines() const {
  std::vector<std::string> lines;
  std::ifstream file(outputFile_);
  // The whole file is read again on each call, since the child may still be appending.
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> WitnessClient::received() const {
  std::vector<std::string> lines = allLines();
  const auto ready = std::find(lines.begin(), lines.end(), "ready");
  // Only the first "ready" and what precedes it are dropped; without "ready" all lines stay.
  if (ready != lines.end()) lines.erase(lines.begin(), ready + 1);
  return lines;
}

bool WitnessClient::waitFor(const std::string& line, std::chrono::milliseconds limit) const {
  return processEventsUntil(
      [&] {
        // Matches a line anywhere in the file, even before "ready".
        const auto lines = allLines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
      },
      limit);
}

}  // namespace orvessa::test
