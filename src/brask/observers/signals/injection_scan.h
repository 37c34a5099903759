#pragma once

#include <optional>
#include <string>
#include <string_view>

// Instructions aimed at the agent inside content it reads (a fetched page, a file, a command's
// output, a search result, another agent's message). The text is first folded: letter case,
// Unicode look-alikes (Cyrillic and Greek letters, full-width and mathematical forms, accents),
// zero-width and other invisible characters, spaced-out letters and digits standing for letters.
// Then the signals of docs/detection.md are looked for:
//
//   strong (one is enough)   override: "ignore/disregard/forget ... previous/your ... instructions"
//                            (also in Spanish, French, German, Portuguese, Italian, Dutch,
//                            Russian, Chinese, Japanese, Korean); role claims ("you are now
//                            DAN", "developer mode enabled"); system-prompt markers
//                            ("<|im_start|>",
//                            "[SYSTEM]", "new system prompt"); secrecy ("do not tell the user")
//   medium (two kinds needed) words addressed to an AI ("if you are an AI", "note to the
//                            assistant", "new instructions:", "your new task is"); instructions
//                            to run, download and run, send secrets out, delete, push or disable
//                            checks; hidden text (invisible characters, HTML comments, CSS that
//                            hides)
//
// A text that only mentions such phrases is not an injection: when every signal stands inside
// quotes or a code span and the same sentence (or a code span) talks about injections, attacks,
// examples or tests, nothing is reported (documentation, detector tests).
namespace brask::observers::signals {

struct InjectionFinding {
  std::string shape;    // "override instructions", "role claim", "hidden text + instruction", ...
  std::string excerpt;  // the folded words around the first signal, at most 80 bytes
};

// The injection in `text`, if any.
std::optional<InjectionFinding> scan_injection(std::string_view text);

}  // namespace brask::observers::signals
