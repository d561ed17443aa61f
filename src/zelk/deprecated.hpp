#pragma once
// The hidden commands that older scripts and skills may still run: `signoff` and `stash` (replaced by
// `live signoff`) and `reply` (replaced by `send --reply-to`). Each says which command replaces it on
// stderr and then runs that command. Their handlers, run_signoff, run_stash and run_reply, are declared
// with the dispatch.
