#pragma once

// Gives the memory that the allocator keeps after a burst of requests back to the system.
namespace brask::server::http {

// Called when the server has gone quiet (its last connection closed). Request bodies, answers
// and HTTP/2 buffers freed by many threads stay in the allocator's arenas otherwise, and the
// process keeps tens of megabytes it no longer uses after a load. Runs at most once a second,
// so that clients which open and close a connection per request pay almost nothing for it.
void release_free_memory();

}  // namespace brask::server::http
