#pragma once

#include <memory>

#include "brask/store/store.h"

// The server's process-wide settings (the MCP registry, the API keys) in a durable store: read
// back at start, written through on every change.
namespace brask::server {

// Restores the settings `store` kept and writes every later change to it. A setting that does
// not read is left as it is (said in the log).
void keep_settings_in(const std::shared_ptr<store::Store>& store);

// Takes back the settings `store` keeps, as another server sharing it changed them; nothing is
// written back.
void reload_settings(const std::shared_ptr<store::Store>& store);

// Writes no more changes (the server is stopping; the settings outlive it in the process).
void stop_keeping_settings();

}  // namespace brask::server
