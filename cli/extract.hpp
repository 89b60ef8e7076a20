#pragma once
// Turning a matched command line into its typed records. Every operation takes the matches of
// one command level and returns the record or the text of an extraction error; the tree already
// enforces required arguments and fills defaults, so these errors mean that the tree and the
// records disagree.

#include "cli/args.hpp"
#include "cli/matches.hpp"

namespace nilvo::cli {

// The whole command line (the top-level matches): the command first, then the global options.
Extracted<Cli> commands_from_matches(const Matches& top);

Extracted<ConnArgs> conn_args_from_matches(const Matches& m);
Extracted<PathArgs> path_args_from_matches(const Matches& m);
Extracted<TagConnArgs> tag_conn_args_from_matches(const Matches& m);

// Each takes the matches of the family command and removes the next level itself.
Extracted<S3Command> s3_command_from_matches(const Matches& s3);
Extracted<CloudCommand> cloud_command_from_matches(const Matches& cloud);
Extracted<TagCommand> tag_command_from_matches(const Matches& tag);
Extracted<ContactsCommand> contacts_command_from_matches(const Matches& contacts);
Extracted<OffersCommand> offers_command_from_matches(const Matches& offers);
Extracted<PinsCommand> pins_command_from_matches(const Matches& pins);
Extracted<ConfigCommand> config_command_from_matches(const Matches& config);
Extracted<BenchmarkCommand> benchmark_command_from_matches(const Matches& benchmark);
Extracted<DiagnosticsCommand> diagnostics_command_from_matches(const Matches& diagnostics);

}  // namespace nilvo::cli
