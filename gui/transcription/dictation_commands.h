// The page commands of dictation: finishing or discarding the press in
// progress, the microphone list and choice, and the three commands that
// older pages still send and that answer fixed values.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "gui/commands/command.h"

namespace tarnwick::gui::transcription {

class Dictation;

// `choice_file`: where the microphone choice is kept (read at every call).
void register_dictation_commands(CommandTable& table, std::shared_ptr<Dictation> dictation,
                                 std::function<std::filesystem::path()> choice_file);

}  // namespace tarnwick::gui::transcription
