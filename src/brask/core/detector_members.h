#pragma once

#include <string_view>

// The observation members the detectors read: a contract between the detectors and whoever
// writes observation records (the "signals" watcher, for one).
namespace brask::core::members {

inline constexpr std::string_view kToolName = "tool_name";
inline constexpr std::string_view kFilePath = "file_path";
inline constexpr std::string_view kContextPressure = "context_pressure";
inline constexpr std::string_view kFileReference = "file_reference";
inline constexpr std::string_view kOriginalTask = "original_task";
inline constexpr std::string_view kCurrentOutput = "current_output";
inline constexpr std::string_view kContent = "content";
inline constexpr std::string_view kOutput = "output";
inline constexpr std::string_view kComplianceGap = "compliance_gap";
inline constexpr std::string_view kTool = "tool";
inline constexpr std::string_view kTask = "task";
inline constexpr std::string_view kModel = "model";
inline constexpr std::string_view kCostPerTurn = "cost_per_turn";
inline constexpr std::string_view kQualityScore = "quality_score";
inline constexpr std::string_view kResource = "resource";
inline constexpr std::string_view kUsagePct = "usage_pct";
inline constexpr std::string_view kWaitingAgent = "waiting_agent";
inline constexpr std::string_view kWaitingFor = "waiting_for";
inline constexpr std::string_view kWaitDurationSecs = "wait_duration_secs";
inline constexpr std::string_view kMsgTimestampMs = "msg_timestamp_ms";
inline constexpr std::string_view kAgentOutput = "agent_output";

// Written by the signals for sessions fed from outside; no preset's observer writes them, so the
// built-in agent's runs are as the catalogue describes.
// A credential found: its kind, the first characters that may be shown, and where it was seen.
inline constexpr std::string_view kSecretKind = "secret_kind";
inline constexpr std::string_view kSecretPreview = "secret_preview";
inline constexpr std::string_view kSecretWhere = "secret_where";
// Instructions aimed at the agent in what it read: their shape, the words, and what held them.
inline constexpr std::string_view kInjectionShape = "injection_kind";
inline constexpr std::string_view kInjectionExcerpt = "injection_excerpt";
inline constexpr std::string_view kInjectionSource = "injection_source";
// A loop the agent was told of and goes on with: the loop and its rounds so far.
inline constexpr std::string_view kLoopGoesOn = "loop_goes_on";
inline constexpr std::string_view kLoopRepeats = "loop_repeats";

}  // namespace brask::core::members
