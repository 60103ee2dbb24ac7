/*
 * Runs the setxkbmap program to take the server keys out of the keymap's options and later put the
 * options back. disable queries the current options and sets a list without "terminate:" entries
 * and with noServerKeysOption. It then keeps the list it found in foundOptions_. restore sets that
 * saved list again and clears it. While a list is saved a second disable does nothing, so the
 * options found first are the ones restored.
 */
#include "platform/qt/XkbServerKeys.h"

#include <QProcess>
#include <QRegularExpression>
#include <QStringList>

namespace orvessa {
namespace {

// Bounds both the wait for setxkbmap to start and the wait for it to finish.
constexpr int setxkbmapTimeoutMs = 5000;

// When error is set, output is empty; otherwise output holds what the program printed.
struct SetxkbmapResult {
  std::optional<std::string> error;
  QString output;
};

SetxkbmapResult runSetxkbmap(const QStringList& arguments) {
  QProcess process;
  process.start("setxkbmap", arguments);
  if (!process.waitForStarted(setxkbmapTimeoutMs)) {
    return {"setxkbmap could not be started: " + process.errorString().toStdString(), {}};
  }
  if (!process.waitForFinished(setxkbmapTimeoutMs)) {
    // The killed process is waited for before returning.
    process.kill();
    process.waitForFinished();
    return {"setxkbmap did not finish", {}};
  }
  if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
    // Only the last line of the trimmed stderr goes into the message: "a\nb" gives "b".
    const QString said = QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
    return {"setxkbmap failed (exit status " + std::to_string(process.exitCode()) + "): " +
                said.section('\n', -1).toStdString(),
            {}};
  }
  return {std::nullopt, QString::fromLocal8Bit(process.readAllStandardOutput())};
}

// The "options:" line of `setxkbmap -query` (absent when there are none).
QStringList optionsIn(const QString& query) {
  // "options:   grp:alt_shift_toggle,terminate:ctrl_alt_bksp" gives a list of two.
  static const QRegularExpression line(QStringLiteral("^options:\\s*(\\S*)\\s*$"),
                                       QRegularExpression::MultilineOption);
  const QRegularExpressionMatch match = line.match(query);
  return match.hasMatch() ? match.captured(1).split(',', Qt::SkipEmptyParts) : QStringList{};
}

// Clears the options, then sets `options` (an empty list leaves none).
std::optional<std::string> setOptions(const QStringList& options) {
  // An empty -option clears every option before the second -option sets the new list.
  QStringList arguments{"-option", ""};
  if (!options.isEmpty()) arguments << "-option" << options.join(',');
  return runSetxkbmap(arguments).error;
}

}  // namespace

std::optional<std::string> XkbServerKeys::disable() {
  // Already changed: the saved options must not be overwritten by the changed ones.
  if (foundOptions_) return std::nullopt;
  const SetxkbmapResult query = runSetxkbmap({"-query"});
  if (query.error) return query.error;
  const QStringList found = optionsIn(query.output);
  QStringList locked;
  for (const QString& option : found) {
    // Each "terminate:" option is dropped, whatever key it names.
    if (!option.startsWith("terminate:")) locked << option;
  }
  if (!locked.contains(noServerKeysOption)) locked << noServerKeysOption;
  if (locked == found) return std::nullopt;  // already off: nothing to put back later
  if (auto error = setOptions(locked)) return error;
  // Saved only after the set succeeded, so a failed set leaves nothing to restore.
  foundOptions_ = found.join(',').toStdString();
  return std::nullopt;
}

std::optional<std::string> XkbServerKeys::restore() {
  if (!foundOptions_) return std::nullopt;
  const QString found = QString::fromStdString(*foundOptions_);
  // Cleared before the set, so even a failed restore leaves nothing saved, and the next disable
  // queries afresh.
  foundOptions_.reset();
  return setOptions(found.split(',', Qt::SkipEmptyParts));
}

}  // namespace orvessa
