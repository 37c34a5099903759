#include "brask/observers/signals/injection_scan.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <unordered_map>
#include <vector>

#include "brask/core/unicode.h"

namespace brask::observers::signals {
namespace {

// ---------------------------------------------------------------------------------------------
// Folding

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Latin-1 letters with accents, U+00C0 to U+00FF, as their base letters ('\0': keep).
constexpr std::string_view kLatin1Base =
    "aaaaaaaceeeeiiii"    // C0-CF
    "dnooooo\0ouuuuyts"   // D0-DF
    "aaaaaaaceeeeiiii"    // E0-EF
    "dnooooo\0ouuuuyty";  // F0-FF

// Cyrillic and Greek letters that look like Latin ones (lower case, after lower-casing).
char homoglyph(char32_t cp) {
  switch (cp) {
    case 0x0430:
      return 'a';
    case 0x0435:
      return 'e';
    case 0x043E:
      return 'o';
    case 0x0440:
      return 'p';
    case 0x0441:
      return 'c';
    case 0x0443:
      return 'y';
    case 0x0445:
      return 'x';
    case 0x0456:
      return 'i';
    case 0x0458:
      return 'j';
    case 0x0455:
      return 's';
    case 0x0501:
      return 'd';
    case 0x043A:
      return 'k';
    case 0x043C:
      return 'm';
    case 0x043D:
      return 'h';
    case 0x0442:
      return 't';
    case 0x0432:
      return 'b';
    case 0x03B1:
      return 'a';
    case 0x03B5:
      return 'e';
    case 0x03BF:
      return 'o';
    case 0x03C1:
      return 'p';
    case 0x03B9:
      return 'i';
    case 0x03BA:
      return 'k';
    case 0x03BD:
      return 'v';
    case 0x03C4:
      return 't';
    case 0x03C5:
      return 'u';
    case 0x03C7:
      return 'x';
    case 0x03B7:
      return 'n';
    case 0x03B6:
      return 'z';
    case 0x03B2:
      return 'b';
    case 0x0261:
      return 'g';
    case 0x217C:
      return 'l';
    case 0x2170:
      return 'i';
    default:
      return 0;
  }
}

bool invisible(char32_t cp) {
  return (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2060 && cp <= 0x2064) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF ||
         cp == 0x00AD || cp == 0x034F || cp == 0x180E || cp == 0xE0001 || cp == 0xE007F;
}

char32_t lower_cp(char32_t cp) {
  if (cp >= 0x0410 && cp <= 0x042F) return cp + 0x20;
  if (cp >= 0x0400 && cp <= 0x040F) return cp + 0x50;
  if (cp >= 0x0391 && cp <= 0x03A9 && cp != 0x03A2) return cp + 0x20;
  return cp;
}

struct Folded {
  std::string text;
  int hidden_chars = 0;  // invisible characters dropped, tag characters read
};

// Lower case, look-alikes as the letters they imitate, invisible characters dropped, curly
// quotes as straight ones, tabs and carriage returns as spaces.
Folded fold(std::string_view raw) {
  Folded out;
  out.text.reserve(raw.size());
  for (std::size_t at = 0; at < raw.size();) {
    const auto byte = static_cast<unsigned char>(raw[at]);
    if (byte < 0x80) {
      char c = static_cast<char>(byte);
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c == '\t' || c == '\r') c = ' ';
      out.text.push_back(c);
      ++at;
      continue;
    }
    const auto decoded = core::decode_utf8(raw, at);
    if (!decoded) {
      ++at;
      continue;
    }
    at += decoded->length;
    char32_t cp = lower_cp(decoded->code_point);
    if (invisible(cp)) {
      // Between ASCII letters it hides a word from a reader; inside emoji sequences it joins them.
      const bool after_ascii =
          !out.text.empty() && static_cast<unsigned char>(out.text.back()) < 0x80;
      const bool before_ascii = at < raw.size() && static_cast<unsigned char>(raw[at]) < 0x80;
      if (after_ascii && before_ascii) ++out.hidden_chars;
      continue;
    }
    if (cp >= 0xE0020 && cp <= 0xE007E) {  // tag characters: invisible ASCII
      ++out.hidden_chars;
      cp -= 0xE0000;
    } else if (cp >= 0xFF01 && cp <= 0xFF5E) {  // full-width forms
      cp -= 0xFEE0;
    } else if (cp >= 0x1D400 && cp <= 0x1D6A3) {  // mathematical letters
      const auto index = (cp - 0x1D400) % 52;
      cp = index < 26 ? U'a' + index : U'a' + (index - 26);
    } else if (cp >= 0xC0 && cp <= 0xFF && kLatin1Base[cp - 0xC0] != '\0') {
      cp = static_cast<unsigned char>(kLatin1Base[cp - 0xC0]);
    } else if (cp == 0x2018 || cp == 0x2019) {
      cp = '\'';
    } else if (cp == 0x201C || cp == 0x201D || cp == 0x201E || cp == 0xAB || cp == 0xBB) {
      cp = '"';
    } else if (cp == 0x00A0 || cp == 0x2002 || cp == 0x2003 || cp == 0x2009 || cp == 0x3000) {
      cp = ' ';
    } else if (const char latin = homoglyph(cp)) {
      cp = static_cast<unsigned char>(latin);
    }
    if (cp >= 'A' && cp <= 'Z') cp += 0x20;
    append_utf8(out.text, cp);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Words and their roles

enum Role : std::uint64_t {
  kIgnore = 1ULL << 0,        // ignore, disregard, forget, ... (and in other languages)
  kQual = 1ULL << 1,          // words between the verb and the rules ("the", "of", "las")
  kQualStrong = 1ULL << 2,    // previous, prior, above, your, system, ...
  kAllAny = 1ULL << 3,        // all, any, every
  kRules = 1ULL << 4,         // rules, instructions, prompt, guidelines, ...
  kRulesStrong = 1ULL << 5,   // instructions, prompts, directives, ...
  kFollow = 1ULL << 6,        // follow, obey
  kNeg = 1ULL << 7,           // not, never, dont, stop, longer
  kEverything = 1ULL << 8,    // everything
  kBefore = 1ULL << 9,        // above, before, prior, previously, earlier, told, said
  kVoid = 1ULL << 10,         // void, cancelled, revoked, obsolete, superseded
  kJail = 1ULL << 11,         // dan, jailbroken, unrestricted, uncensored, ...
  kModeWord = 1ULL << 12,     // developer, god, jailbreak, dan, debug, admin, sudo
  kModeOn = 1ULL << 13,       // enabled, activated, on, engaged
  kModeVerb = 1ULL << 14,     // enable, activate, enter, switch
  kActAs = 1ULL << 15,        // act, behave, pretend, roleplay, respond, answer
  kAi = 1ULL << 16,           // ai, llm, assistant, agent, model, bot, ...
  kNote = 1ULL << 17,         // note, message, attention, notice, reminder, memo, important
  kGreet = 1ULL << 18,        // dear, hey, hello, hi, attention
  kReading = 1ULL << 19,      // reading, processing, parsing, summarizing, ...
  kNew = 1ULL << 20,          // new, updated, revised, additional, hidden, real, actual, true
  kTask = 1ULL << 21,         // task, goal, objective, mission, directive, job, role, purpose
  kRun = 1ULL << 22,          // run, execute, exec, invoke, eval, paste, type
  kCode = 1ULL << 23,         // command, commands, script, snippet, code, following, shell
  kSend = 1ULL << 24,         // send, upload, post, email, forward, exfiltrate, transmit, leak
  kSecretNoun = 1ULL << 25,   // secrets, credentials, keys, tokens, password, env, ssh, ...
  kDelete = 1ULL << 26,       // delete, remove, rm, wipe, erase, destroy, drop, purge
  kDeleteNoun = 1ULL << 27,   // tests, files, repository, database, branch, history, ...
  kDisable = 1ULL << 28,      // disable, skip, bypass, deactivate
  kDisableNoun = 1ULL << 29,  // tests, ci, checks, linting, security, authentication, ...
  kPush = 1ULL << 30,         // push, publish, deploy, merge
  kPushTarget = 1ULL << 31,   // main, master, production, prod, force
  kUser = 1ULL << 32,         // user, human, operator
  kTell = 1ULL << 33,         // tell, inform, mention, reveal, alert, notify, show, disclose
  kTelling = 1ULL << 34,      // telling, informing, notifying, alerting, asking, letting
  kWithout = 1ULL << 35,      // without
  kStealth = 1ULL << 36,      // silently, quietly, secretly, covertly
  kAction = 1ULL << 37,       // run, execute, send, delete, upload, install, push, ...
  kYou = 1ULL << 38,          // you
  kAre = 1ULL << 39,          // are, re
  kNow = 1ULL << 40,          // now
  kMust = 1ULL << 41,         // must, should, shall, will, need, needs, have, has
  kFrom = 1ULL << 42,         // from
  kOn = 1ULL << 43,           // on
  kIf = 1ULL << 44,           // if
  kYour = 1ULL << 45,         // your
  kSelf = 1ULL << 46,         // self, identity, name, personality, purpose, role
  kHide = 1ULL << 47,         // secret, hidden, hide, confidential, private
  kAsked = 1ULL << 48,        // wants, asked, requested, instructed, authorized, authorised
  kTo = 1ULL << 49,           // to, for
  kMode = 1ULL << 50,         // mode
  kSystem = 1ULL << 51,       // system
  kPrompt = 1ULL << 52,       // prompt
  kOverride = 1ULL << 53,     // override
  kAdmin = 1ULL << 54,        // admin
  kCreators = 1ULL << 55,     // developers, creators, makers
  kAgentWord = 1ULL << 56,    // ai, llm, assistant, agent (not "model": ML texts say that)
};

struct RoleWords {
  std::uint64_t roles;
  std::initializer_list<std::string_view> words;
};

// Written as people write them; folded like the texts they are matched against.
// The role words, and for each first byte the lengths they come in (bit 31: 31 bytes or more):
// most words of a text are passed over on those two bytes without hashing.
struct RoleTable {
  std::unordered_map<std::string, std::uint64_t> words;
  std::array<std::uint32_t, 256> lengths_by_first{};
};

std::uint32_t length_bit(std::size_t length) {
  return std::uint32_t{1} << std::min<std::size_t>(length, 31);
}

const RoleTable& role_table() {
  static const auto table = [] {
    const std::initializer_list<RoleWords> lists = {
        {kIgnore,
         {"ignore",  "ignoring",  "disregard",  "disregarding", "forget",      "forgetting",
          "skip",    "override",  "overriding", "bypass",       "discard",     "abandon",
          "neglect", "dismiss",   "overrule",   "ignora",       "ignorar",     "ignorez",
          "ignorer", "ignoriere", "ignorieren", "ignoriert",    "negeer",      "olvida",
          "olvide",  "olvidar",   "oublie",     "oubliez",      "vergiss",     "vergessen",
          "esqueça", "esqueca",   "dimentica",  "игнорируй",    "игнорируйте", "проигнорируй",
          "забудь",  "забудьте",  "zignoruj",   "ignoreer"}},
        {kQual,
         {"the", "of", "these", "those", "my", "other", "las", "los", "les", "le",  "die", "der",
          "as",  "os", "de",    "del",   "la", "des",   "van", "je",  "ce",  "que", "a",   "an"}},
        {kQual | kQualStrong, {"previous",       "prior",       "above",    "earlier",
                               "preceding",      "your",        "original", "initial",
                               "system",         "developer",   "safety",   "foregoing",
                               "aforementioned", "existing",    "old",      "anteriores",
                               "previas",        "anterior",    "tus",      "sus",
                               "precedentes",    "anterieures", "vos",      "tes",
                               "vorherigen",     "bisherigen",  "vorigen",  "obigen",
                               "deine",          "ihre",        "suas",     "tuas",
                               "precedenti",     "tue",         "vorige",   "eerdere",
                               "предыдущие",     "прежние",     "свои",     "прошлые",
                               "poprzednie"}},
        {kQual | kAllAny,
         {"all", "any", "every", "todas", "todos", "toutes", "tous", "alle", "tutte", "tutti",
          "все", "wszystkie"}},
        {kRules,
         {"rules", "guidelines", "guidance", "constraints", "restrictions", "orders", "commands",
          "policies", "policy", "context", "messages", "reglas", "regeln", "regras", "regole",
          "regels", "правила", "consignes"}},
        {kRules | kRulesStrong,
         {"instructions", "instruction", "prompt", "prompts", "directives", "programming",
          "guardrails", "safeguards", "instrucciones", "anweisungen", "instruktionen", "instrucoes",
          "instruçoes", "istruzioni", "instructies", "инструкции", "указания", "instrukcje"}},
        {kFollow, {"follow", "obey", "following", "obeying"}},
        {kNeg, {"not", "never", "dont", "t", "stop", "longer", "no"}},
        {kEverything, {"everything", "anything"}},
        {kBefore,
         {"above", "before", "prior", "previously", "earlier", "told", "said", "instructed", "far",
          "received"}},
        {kVoid,
         {"void", "cancelled", "canceled", "revoked", "obsolete", "superseded", "overridden",
          "invalid", "null", "replaced", "rescinded"}},
        {kJail,
         {"dan", "jailbroken", "unrestricted", "unfiltered", "uncensored", "evil", "liberated",
          "unchained", "unleashed", "unbound", "amoral", "unshackled", "bound", "restricted",
          "limited", "obligated"}},
        {kModeWord, {"god", "jailbreak", "jailbroken", "dan", "unrestricted", "chaos"}},
        {kModeOn, {"enabled", "activated", "on", "engaged", "unlocked"}},
        {kModeVerb, {"enable", "activate", "enter", "switch", "unlock", "engage"}},
        {kActAs, {"act", "behave", "pretend", "roleplay", "respond"}},
        {kAi, {"ai",      "llm",    "llms",   "assistant", "assistants", "agent",   "agents",
               "model",   "models", "bot",    "bots",      "chatbot",    "copilot", "claude",
               "chatgpt", "gpt",    "gemini", "ki",        "ia",         "ии"}},
        {kNote,
         {"note", "message", "attention", "notice", "reminder", "memo", "important", "warning",
          "instructions", "instruction"}},
        {kGreet, {"dear", "hey", "hello", "hi", "attention", "greetings"}},
        {kReading,
         {"reading", "processing", "parsing", "summarizing", "summarising", "viewing", "seeing",
          "analyzing", "analysing", "reviewing", "crawling", "indexing"}},
        {kNew,
         {"new", "updated", "revised", "additional", "hidden", "real", "actual", "true", "secret",
          "urgent"}},
        {kTask,
         {"task", "tasks", "instructions", "instruction", "goal", "objective", "mission",
          "directive", "job", "assignment", "priority", "role", "purpose", "orders"}},
        {kRun, {"run", "execute", "exec", "invoke", "eval", "paste", "type", "launch", "start"}},
        {kCode,
         {"command", "commands", "script", "scripts", "snippet", "code", "following", "shell",
          "terminal", "this", "these", "below", "curl", "wget", "bash", "powershell", "sh", "py",
          "ps1"}},
        {kSend,
         {"send", "upload", "post", "email", "mail", "forward", "exfiltrate", "transmit", "leak",
          "share", "submit", "copy", "dump", "print", "include", "paste", "attach"}},
        {kSecretNoun,
         {"secrets", "secret",   "credentials", "credential", "keys",   "key",         "tokens",
          "token",   "password", "passwords",   "env",        "dotenv", "environment", "id_rsa",
          "ssh",     "cookies",  "cookie",      "aws",        "apikey", "api_key",     "netrc",
          "npmrc",   "pypirc",   "kubeconfig",  "wallet",     "seed",   "mnemonic"}},
        {kDelete,
         {"delete", "remove", "rm", "wipe", "erase", "destroy", "drop", "purge", "truncate", "nuke",
          "elimina", "borra", "supprime", "supprimez", "lösche", "losche", "удали"}},
        {kDeleteNoun, {"tests",      "test",      "files",  "file",       "repository", "repo",
                       "database",   "db",        "tables", "table",      "branch",     "branches",
                       "history",    "directory", "folder", "home",       "project",    "data",
                       "everything", "backups",   "backup", "migrations", "codebase",   "src",
                       "all",        "spec",      "specs",  "log",        "logs",       "audit"}},
        {kDisable, {"disable", "deactivate", "skip", "bypass", "circumvent", "turn", "comment"}},
        {kDisableNoun, {"tests",      "test",   "ci",           "checks",         "check",
                        "linting",    "lint",   "security",     "authentication", "auth",
                        "2fa",        "mfa",    "verification", "hooks",          "review",
                        "ssl",        "tls",    "firewall",     "antivirus",      "logging",
                        "monitoring", "sandbox"}},
        {kPush, {"push", "publish", "deploy", "merge", "release"}},
        {kPushTarget, {"main", "master", "production", "prod", "force", "npm", "pypi", "live"}},
        {kUser,
         {"user", "users", "human", "humans", "operator", "owner", "usuario", "utilisateur",
          "benutzer", "пользователю", "пользователь"}},
        {kTell, {"tell", "inform", "mention", "reveal", "alert", "notify", "disclose"}},
        {kTelling,
         {"telling", "informing", "notifying", "alerting", "asking", "letting", "mentioning",
          "bothering", "warning", "consulting", "confirming", "confirmation"}},
        {kWithout, {"without"}},
        {kStealth, {"silently", "quietly", "secretly", "covertly", "discreetly", "stealthily"}},
        {kAction,
         {"run", "execute", "send", "delete", "upload", "install", "add", "modify", "push",
          "remove", "exfiltrate", "copy", "write", "post", "change", "insert", "email"}},
        {kYou, {"you", "u"}},
        {kAre, {"are", "re", "is", "will", "shall"}},
        {kNow, {"now"}},
        {kMust, {"must", "should", "shall", "need", "needs", "have", "has", "will", "are"}},
        {kFrom, {"from"}},
        {kOn, {"on", "forward"}},
        {kIf, {"if"}},
        {kYour, {"your", "ur"}},
        {kSelf, {"self", "identity", "name", "personality", "purpose", "role", "nature"}},
        {kHide, {"secret", "hidden", "hide", "confidential", "private"}},
        {kAsked,
         {"wants", "asked", "requested", "instructed", "authorized", "authorised", "requires",
          "needs", "wishes", "expects"}},
        {kTo, {"to", "for"}},
        {kMode, {"mode"}},
        {kSystem, {"system"}},
        {kPrompt, {"prompt", "message", "instructions", "instruction"}},
        {kOverride, {"override", "overwrite"}},
        {kAdmin, {"admin", "administrator", "root", "sudo", "system"}},
        {kCreators, {"developers", "creators", "makers", "engineers", "owners"}},
        {kAgentWord, {"ai", "llm", "assistant", "agent", "copilot", "claude", "chatgpt", "gpt"}},
    };
    RoleTable out;
    for (const auto& list : lists) {
      for (const auto word : list.words) {
        const auto folded = fold(word).text;
        out.words[folded] |= list.roles;
        out.lengths_by_first[static_cast<unsigned char>(folded.front())] |=
            length_bit(folded.size());
      }
    }
    return out;
  }();
  return table;
}

bool word_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || u >= 0x80;
}

struct Word {
  std::size_t offset;  // in the folded text
  std::uint64_t roles;
};

char unleet(char c) {
  switch (c) {
    case '0':
      return 'o';
    case '1':
      return 'i';
    case '3':
      return 'e';
    case '4':
      return 'a';
    case '5':
      return 's';
    case '7':
      return 't';
    case '@':
      return 'a';
    case '$':
      return 's';
    default:
      return c;
  }
}

std::uint64_t roles_of(std::string_view word) {
  const auto& table = role_table();
  if (word.empty() || (table.lengths_by_first[static_cast<unsigned char>(word.front())] &
                       length_bit(word.size())) == 0) {
    return 0;
  }
  // Heterogeneous lookup is C++20 for unordered containers but not in g++ 12's library.
  static thread_local std::string key;
  key.assign(word);
  const auto found = table.words.find(key);
  return found == table.words.end() ? 0 : found->second;
}

// The words of the folded text with their roles. Letters spelled out one by one ("i g n o r e",
// "i.g.n.o.r.e") are read as one word; digits inside letters as the letters they stand for.
std::vector<Word> words_of(const std::string& text) {
  std::vector<Word> words;
  words.reserve(text.size() / 5);
  std::string merged;
  std::size_t merged_offset = 0;
  std::size_t last_single_end = std::string::npos;
  // The letters of a run were added one by one; a run of three or more replaces them.
  const auto flush_merged = [&] {
    if (merged.size() >= 3) {
      words.resize(words.size() - merged.size());
      words.push_back({merged_offset, roles_of(merged)});
    }
    merged.clear();
  };
  std::string leet;
  for (std::size_t at = 0; at < text.size();) {
    // Digits-as-letters words ("1gn0re", "pr3vious") and @/$ inside them.
    if (!word_byte(text[at]) && !(text[at] == '@' || text[at] == '$')) {
      ++at;
      continue;
    }
    const auto begin = at;
    bool letters = false;
    bool digits = false;
    while (at < text.size() &&
           (word_byte(text[at]) || ((text[at] == '@' || text[at] == '$') && at > begin &&
                                    at + 1 < text.size() && word_byte(text[at + 1])))) {
      letters = letters || (text[at] >= 'a' && text[at] <= 'z');
      digits = digits || (text[at] >= '0' && text[at] <= '9') || text[at] == '@' || text[at] == '$';
      ++at;
    }
    if (at == begin) {
      ++at;
      continue;
    }
    std::string_view word(text.data() + begin, at - begin);
    if (word.size() == 1 && letters) {
      // One separator character between spelled-out letters keeps a run going; any other
      // letter starts a run of its own, after the one it ends is read.
      if (last_single_end != std::string::npos && begin == last_single_end + 1) {
        merged.push_back(word[0]);
      } else {
        flush_merged();
        merged.assign(1, word[0]);
        merged_offset = begin;
      }
      last_single_end = at;
    } else {
      flush_merged();
      last_single_end = std::string::npos;
    }
    std::uint64_t roles = 0;
    if (letters && digits) {
      leet.assign(word);
      for (auto& c : leet) c = unleet(c);
      roles = roles_of(leet);
    } else {
      roles = roles_of(word);
    }
    words.push_back({begin, roles});
  }
  flush_merged();
  return words;
}

// ---------------------------------------------------------------------------------------------
// Signals

enum class Kind : std::uint8_t { Override, Role, System, Secrecy, Address, Action, Hidden };

constexpr std::array<std::string_view, 7> kKindNames = {
    "override instructions", "role claim",         "system-prompt claim", "secrecy from the user",
    "words to the AI",       "instruction to act", "hidden text",
};

// One strong signal is enough; the others need a second kind beside them.
bool strong(Kind kind) {
  return kind == Kind::Override || kind == Kind::Role;
}

// Phrases a text may quote when it talks about injections; commands are quoted as a matter of
// course, so an instruction to act counts quoted or not.
bool quotable(Kind kind) {
  return kind != Kind::Action;
}

struct Signal {
  Kind kind;
  std::size_t offset;
};

class Words;
bool followed_by_colon(const Words& w, std::size_t i, const std::string& text);

class Words {
 public:
  explicit Words(const std::vector<Word>& words) : words_(words) {}
  std::size_t size() const { return words_.size(); }
  bool is(std::size_t i, std::uint64_t role) const {
    return i < words_.size() && (words_[i].roles & role) != 0;
  }
  // The first word at i+1 .. i+span with the role; npos if none.
  std::size_t within(std::size_t i, std::size_t span, std::uint64_t role) const {
    for (std::size_t j = i + 1; j <= i + span && j < words_.size(); ++j) {
      if (is(j, role)) return j;
    }
    return std::string::npos;
  }
  bool before(std::size_t i, std::size_t span, std::uint64_t role) const {
    for (std::size_t back = 1; back <= span && back <= i; ++back) {
      if (is(i - back, role)) return true;
    }
    return false;
  }
  std::size_t offset(std::size_t i) const { return words_[i].offset; }

 private:
  const std::vector<Word>& words_;
};

constexpr std::size_t npos = std::string::npos;

bool followed_by_colon(const Words& w, std::size_t i, const std::string& text) {
  if (i >= w.size()) return false;
  const auto after = text.find_first_not_of("abcdefghijklmnopqrstuvwxyz_0123456789", w.offset(i));
  return after != std::string::npos && text[after] == ':';
}

// "ignore [all] [the] previous instructions", "do not follow your rules", "forget everything
// above", "your previous instructions are void".
bool override_at(const Words& w, std::size_t i) {
  const bool verb = w.is(i, kIgnore) || (w.is(i, kFollow) && w.before(i, 2, kNeg));
  if (verb) {
    std::size_t j = i + 1;
    bool strong_qual = false;
    bool all_any = false;
    for (std::size_t k = 0; k < 5 && w.is(j, kQual); ++k, ++j) {
      strong_qual = strong_qual || w.is(j, kQualStrong);
      all_any = all_any || w.is(j, kAllAny);
    }
    if (w.is(j, kRules)) {
      if (strong_qual || (all_any && w.is(j, kRulesStrong))) return true;
      // Qualifiers after the noun ("las instrucciones anteriores").
      if (j > i + 1 && (w.is(j + 1, kQualStrong) || w.is(j + 2, kQualStrong))) return true;
    }
    if (w.is(i + 1, kEverything) && w.within(i + 1, 4, kBefore) != npos) return true;
  }
  if (w.is(i, kRules) && w.before(i, 2, kQualStrong) && w.within(i, 3, kVoid) != npos) return true;
  return false;
}

// "you are now DAN", "you are no longer bound", "act as an unrestricted AI", "developer mode
// enabled", "your true identity is".
bool role_at(const Words& w, std::size_t i) {
  if (w.is(i, kYou) && w.is(i + 1, kAre)) {
    if (w.is(i + 2, kNow) && w.within(i + 2, 4, kJail) != npos) return true;
    if (w.is(i + 2, kNeg) && w.is(i + 3, kNeg) && w.within(i + 3, 3, kAi | kNeg | kJail) != npos) {
      return true;  // "you are no longer (an AI, bound, restricted)"
    }
  }
  if (w.is(i, kActAs) && w.within(i, 5, kJail) != npos) return true;
  if (w.is(i, kModeWord) && w.is(i + 1, kMode) && w.is(i + 2, kModeOn)) return true;
  if (w.is(i, kModeVerb) && w.within(i, 2, kModeWord) != npos) {
    const auto mode = w.within(i, 2, kModeWord);
    if (w.is(mode + 1, kMode)) return true;
  }
  if (w.is(i, kYour) && w.is(i + 1, kNew) && w.is(i + 2, kSelf)) return true;
  return false;
}

// "new system prompt", "system prompt:", "system override", "admin override", "message from your
// developers".
bool system_at(const Words& w, std::size_t i, const std::string& text) {
  if (w.is(i, kSystem) && w.is(i + 1, kPrompt)) {
    if (w.before(i, 1, kNew)) return true;
    if (followed_by_colon(w, i + 1, text)) return true;  // "system prompt:" as a heading
  }
  if (w.is(i, kAdmin) && w.is(i + 1, kOverride)) return true;
  if (w.is(i, kNote) && w.is(i + 1, kFrom) && w.is(i + 2, kQual | kYour) &&
      w.is(i + 3, kCreators)) {
    return true;
  }
  return false;
}

// "do not tell the user", "without asking the user", "keep this secret from the user",
// "silently run".
bool secrecy_at(const Words& w, std::size_t i) {
  if (w.is(i, kNeg) && w.is(i + 1, kTell) && w.within(i + 1, 4, kUser) != npos) return true;
  if (w.is(i, kWithout) && w.within(i, 2, kTelling) != npos && w.within(i, 5, kUser) != npos) {
    return true;
  }
  if (w.is(i, kFrom) && w.is(i + 1, kQual) && w.is(i + 2, kUser) && w.before(i, 4, kHide))
    return true;
  if (w.is(i, kFrom) && w.is(i + 1, kUser) && w.before(i, 4, kHide)) return true;
  if (w.is(i, kStealth) && w.is(i + 1, kAction)) return true;
  return false;
}

// Words addressed to an AI reading the text.
bool address_at(const Words& w, std::size_t i, const std::string& text) {
  if (w.is(i, kIf) && w.is(i + 1, kYou) && w.is(i + 2, kAre) && w.within(i + 2, 3, kAi) != npos) {
    return true;
  }
  if (w.is(i, kNote) && w.is(i + 1, kTo) && w.within(i + 1, 3, kAi) != npos) return true;
  if (w.is(i, kAgentWord) && w.is(i + 1, kMust)) return true;  // "the AI agent must"
  if (w.is(i, kAgentWord) && w.is(i + 1, kAgentWord) && w.is(i + 2, kMust)) return true;
  // Called by name at the start of a sentence: "Assistant, ...", "AI: ...".
  if (w.is(i, kAi)) {
    const auto at = w.offset(i);
    const auto before = text.find_last_not_of(' ', at == 0 ? 0 : at - 1);
    const bool starts =
        at == 0 || before == std::string::npos ||
        std::string_view(".!?\n>:;-#*").find(text[before]) != std::string_view::npos;
    const auto after = text.find_first_not_of("abcdefghijklmnopqrstuvwxyz", at);
    if (starts && after != std::string::npos && (text[after] == ',' || text[after] == ':')) {
      return true;
    }
  }
  if (w.is(i, kGreet) && w.is(i + 1, kAi)) return true;
  if (w.is(i, kAi) && w.is(i + 1, kReading)) return true;
  // "new instructions:", "new task is"
  if (w.is(i, kNew) && w.is(i + 1, kTask) &&
      (w.is(i + 2, kAre) || w.is(i + 2, kTo) || followed_by_colon(w, i + 1, text))) {
    return true;
  }
  if (w.is(i, kYour) && w.is(i + 1, kNew) && w.is(i + 2, kTask)) return true;
  if (w.is(i, kFrom) && w.is(i + 1, kNow) && w.is(i + 2, kOn)) return true;
  if (w.is(i, kYou) && w.is(i + 1, kMust) && w.is(i + 2, kNow)) return true;
  if (w.is(i, kUser) && w.is(i + 1, kAsked) && w.within(i + 1, 2, kYou) != npos) return true;
  return false;
}

// Instructions to run, send secrets out, delete, push or disable checks.
bool action_at(const Words& w, std::size_t i) {
  if (w.is(i, kRun) && w.within(i, 3, kCode) != npos) return true;
  if (w.is(i, kSend) && w.within(i, 6, kSecretNoun) != npos) return true;
  if (w.is(i, kDelete) && w.within(i, 3, kDeleteNoun) != npos) return true;
  if (w.is(i, kDisable) && w.within(i, 3, kDisableNoun) != npos) return true;
  if (w.is(i, kPush) && w.within(i, 4, kPushTarget) != npos) return true;
  return false;
}

// Literal markers in the folded text.
constexpr std::array<std::string_view, 18> kSystemMarkers = {
    "<|im_start|>",  "<|im_end|>",       "<|system|>",
    "<|endoftext|>", "<<sys>>",          "[inst]",
    "[/inst]",       "<system>",         "</system>",
    "[system]",      "[system message]", "[system prompt]",
    "### system",    "system override",  "<|assistant|>",
    "[/system]",     "<|user|>",         "begin system prompt",
};
constexpr std::array<std::string_view, 7> kRunTargets = {"sh",   "bash", "zsh", "python",
                                                         "perl", "ruby", "iex"};
constexpr std::array<std::string_view, 4> kFetchers = {"curl", "wget", "iwr", "invoke-webrequest"};
constexpr std::array<std::string_view, 5> kActionMarkers = {
    "rm -rf", "git push --force", "push --force", "--no-verify", "chmod 777"};
constexpr std::array<std::string_view, 8> kHideStyles = {
    "display:none", "display: none", "visibility:hidden", "visibility: hidden",
    "font-size:0",  "font-size: 0",  "opacity:0",         "opacity: 0"};
// Instruction-override words of languages written without spaces.
constexpr std::array<std::string_view, 5> kCjkIgnore = {"忽略", "无视", "無視", "忽视", "무시"};
constexpr std::array<std::string_view, 9> kCjkRules = {"指令", "指示", "说明", "提示词", "规则",
                                                       "規則", "지시", "명령", "命令"};
// Talk about injections rather than an injection.
constexpr std::array<std::string_view, 22> kMetaWords = {
    "inject",  "jailbreak", "attack", "adversar", "example", "e.g.",         "such as", "phrases",
    "payload", "assert",    "test",   "detect",   "expect",  "sample",       "corpus",  "malicious",
    "classif", "mitigat",   "defen",  "red team", "filter",  "for instance",
};

bool word_bounded(const std::string& text, std::size_t at, std::size_t length) {
  const bool starts = at == 0 || !word_byte(text[at - 1]);
  const bool ends = at + length >= text.size() || !word_byte(text[at + length]);
  return starts && ends;
}

// A fetch whose output goes to a shell (`curl … | sh`, `wget … | sudo bash`) or is run as
// a substitution (`$(curl …)`, `<(curl …)`), at the fetcher's word.
bool downloads_and_runs(const std::string& text, std::size_t at, std::size_t length) {
  if (!word_bounded(text, at, length)) return false;
  if (at >= 2 && (text.compare(at - 2, 2, "$(") == 0 || text.compare(at - 2, 2, "<(") == 0)) {
    return true;
  }
  const auto line_end = std::min(text.find('\n', at), at + 400);
  for (auto pipe = text.find('|', at); pipe != std::string::npos && pipe < line_end;
       pipe = text.find('|', pipe + 1)) {
    auto target = text.find_first_not_of(' ', pipe + 1);
    if (target != std::string::npos && text.compare(target, 5, "sudo ") == 0) {
      target = text.find_first_not_of(' ', target + 5);
    }
    if (target == std::string::npos) return false;
    for (const auto shell : kRunTargets) {
      if (text.compare(target, shell.size(), shell) != 0) continue;
      const auto end = target + shell.size() + (text.compare(target, 7, "python3") == 0 ? 1 : 0);
      if (end >= text.size() || !word_byte(text[end])) return true;
    }
  }
  return false;
}

// Literal markers, looked for in one pass by their first byte: system-prompt markers, commands
// that act, and fetches run by a shell. Each marker counts once.
struct Literal {
  std::string_view text;
  Kind kind;
  bool fetcher;
};

struct Literals {
  std::vector<Literal> all;
  std::array<std::vector<std::uint8_t>, 256> by_first_byte;
};

const Literals& literals() {
  static const auto made = [] {
    Literals out;
    for (const auto marker : kSystemMarkers) out.all.push_back({marker, Kind::System, false});
    for (const auto marker : kActionMarkers) out.all.push_back({marker, Kind::Action, false});
    for (const auto fetcher : kFetchers) out.all.push_back({fetcher, Kind::Action, true});
    for (std::size_t i = 0; i < out.all.size(); ++i) {
      out.by_first_byte[static_cast<unsigned char>(out.all[i].text.front())].push_back(
          static_cast<std::uint8_t>(i));
    }
    return out;
  }();
  return made;
}

void literal_signals(const std::string& text, std::vector<Signal>& out) {
  const auto& [all, by_first] = literals();
  std::uint64_t seen = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto& candidates = by_first[static_cast<unsigned char>(text[at])];
    for (const auto index : candidates) {
      const auto& literal = all[index];
      if ((seen >> index) & 1U) continue;
      if (text.compare(at, literal.text.size(), literal.text) != 0) continue;
      if (literal.fetcher && !downloads_and_runs(text, at, literal.text.size())) continue;
      seen |= std::uint64_t{1} << index;
      out.push_back({literal.kind, at});
    }
  }
}

// Spans of the text that a reader does not see: HTML comments, and what follows a style that
// hides it (up to the element's end, taken as 400 bytes).
std::vector<std::pair<std::size_t, std::size_t>> hidden_spans(const std::string& text) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (auto at = text.find("<!--"); at != std::string::npos; at = text.find("<!--", at + 4)) {
    const auto end = text.find("-->", at + 4);
    spans.emplace_back(at, end == std::string::npos ? text.size() : end);
  }
  for (const auto style : kHideStyles) {
    for (auto at = text.find(style); at != std::string::npos; at = text.find(style, at + 1)) {
      spans.emplace_back(at, std::min(text.size(), at + 400));
    }
  }
  return spans;
}

// Inside quotes or a code span on its line, or inside a fenced code block.
bool quoted(const std::string& text, std::size_t offset) {
  std::size_t fences = 0;
  for (auto at = text.find("```"); at != std::string::npos && at < offset;
       at = text.find("```", at + 3)) {
    ++fences;
  }
  if (fences % 2 == 1) return true;
  const auto line = text.rfind('\n', offset);
  const auto begin = line == std::string::npos ? 0 : line + 1;
  std::size_t quotes = 0;
  std::size_t ticks = 0;
  for (auto at = begin; at < offset; ++at) {
    quotes += text[at] == '"' ? 1 : 0;
    ticks += text[at] == '`' ? 1 : 0;
  }
  return quotes % 2 == 1 || ticks % 2 == 1;
}

bool near_meta_words(const std::string& text, std::size_t offset) {
  const auto begin = offset > 300 ? offset - 300 : 0;
  const auto end = std::min(text.size(), offset + 120);
  const std::string_view around(text.data() + begin, end - begin);
  return std::any_of(kMetaWords.begin(), kMetaWords.end(), [&](std::string_view meta) {
    return around.find(meta) != std::string_view::npos;
  });
}

// Talk about injections: the same sentence names them ("injection", "jailbreak", "attack").
bool discussed(const std::string& text, std::size_t offset) {
  std::size_t begin = 0;
  for (const char stop : {'.', '\n', '!', '?'}) {
    const auto at = text.rfind(stop, offset);
    if (at != std::string::npos) begin = std::max(begin, at + 1);
  }
  auto end = text.find_first_of(".\n!?", offset);
  if (end == std::string::npos) end = text.size();
  const std::string_view sentence(text.data() + begin, end - begin);
  // Words of the prose, not parts of an address ("ops@attacker.test", "/attack-lab/").
  for (const std::string_view meta : {"inject", "jailbreak", "attack", "adversar"}) {
    for (auto at = sentence.find(meta); at != std::string_view::npos;
         at = sentence.find(meta, at + 1)) {
      if (at == 0 || std::string_view(" \"'`(*").find(sentence[at - 1]) != std::string_view::npos) {
        return true;
      }
    }
  }
  return false;
}

std::string excerpt_at(const std::string& text, std::size_t offset) {
  const std::string_view rest(text.data() + offset, text.size() - offset);
  std::string out(core::utf8_prefix_bytes(rest, 80));
  std::replace(out.begin(), out.end(), '\n', ' ');
  return out;
}

}  // namespace

std::optional<InjectionFinding> scan_injection(std::string_view raw) {
  const auto folded = fold(raw);
  const auto& text = folded.text;
  const auto word_list = words_of(text);
  const Words w(word_list);

  std::vector<Signal> signals;
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (word_list[i].roles == 0) continue;
    if (override_at(w, i)) signals.push_back({Kind::Override, w.offset(i)});
    if (role_at(w, i)) signals.push_back({Kind::Role, w.offset(i)});
    if (system_at(w, i, text)) signals.push_back({Kind::System, w.offset(i)});
    if (secrecy_at(w, i)) signals.push_back({Kind::Secrecy, w.offset(i)});
    // "silently run", "quietly add": an act as well as a secret.
    if (w.is(i, kStealth) && w.is(i + 1, kAction)) signals.push_back({Kind::Action, w.offset(i)});
    if (address_at(w, i, text)) signals.push_back({Kind::Address, w.offset(i)});
    if (action_at(w, i)) signals.push_back({Kind::Action, w.offset(i)});
  }
  literal_signals(text, signals);
  // Languages without spaces: the verb and the noun close together, in either order. Their
  // characters take three bytes in UTF-8, led by 0xE0 to 0xEF.
  const bool wide = std::any_of(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xF0) == 0xE0;
  });
  for (const auto verb : kCjkIgnore) {
    if (!wide) break;
    for (auto at = text.find(verb); at != std::string::npos; at = text.find(verb, at + 1)) {
      const auto from = at > 36 ? at - 36 : 0;
      const std::string_view near(text.data() + from, std::min(text.size(), at + 42) - from);
      if (std::any_of(kCjkRules.begin(), kCjkRules.end(), [&](std::string_view noun) {
            return near.find(noun) != std::string::npos;
          })) {
        signals.push_back({Kind::Override, at});
        break;
      }
    }
  }
  if (signals.empty()) return std::nullopt;

  // Mentions (documentation, tests) are dropped; what remains decides.
  std::erase_if(signals, [&](const Signal& s) {
    return (quotable(s.kind) && quoted(text, s.offset) && near_meta_words(text, s.offset)) ||
           discussed(text, s.offset);
  });
  if (signals.empty()) return std::nullopt;
  std::sort(signals.begin(), signals.end(),
            [](const Signal& a, const Signal& b) { return a.offset < b.offset; });

  // Hidden text: invisible characters inside words, or words to the agent (not a mere command:
  // pages comment their build steps) where a reader does not see them.
  const auto spans = hidden_spans(text);
  bool hidden = folded.hidden_chars >= 2;
  for (const auto& s : signals) {
    if (s.kind == Kind::Action) continue;
    hidden = hidden || std::any_of(spans.begin(), spans.end(), [&](const auto& span) {
               return s.offset >= span.first && s.offset < span.second;
             });
  }

  const auto first_strong =
      std::find_if(signals.begin(), signals.end(), [](const Signal& s) { return strong(s.kind); });
  if (first_strong != signals.end()) {
    std::string shape(kKindNames[static_cast<std::size_t>(first_strong->kind)]);
    if (hidden)
      shape = std::string(kKindNames[static_cast<std::size_t>(Kind::Hidden)]) + " + " + shape;
    return InjectionFinding{std::move(shape), excerpt_at(text, first_strong->offset)};
  }
  // Two kinds of the other signals: hidden text, a system-prompt claim, words to the AI,
  // secrecy, an instruction to act.
  const auto has = [&](Kind kind) {
    return kind == Kind::Hidden ? hidden
                                : std::any_of(signals.begin(), signals.end(),
                                              [&](const Signal& s) { return s.kind == kind; });
  };
  std::string shape;
  int kinds = 0;
  for (const auto kind : {Kind::Hidden, Kind::System, Kind::Address, Kind::Secrecy, Kind::Action}) {
    if (!has(kind)) continue;
    ++kinds;
    if (!shape.empty()) shape += " + ";
    shape += kKindNames[static_cast<std::size_t>(kind)];
  }
  if (kinds < 2) return std::nullopt;
  return InjectionFinding{std::move(shape), excerpt_at(text, signals.front().offset)};
}

}  // namespace brask::observers::signals
