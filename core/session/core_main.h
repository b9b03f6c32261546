// The body of one run: the start-up sequence, then the command channel until the run ends.
#pragma once

namespace Core {

int Main(int argc, char** argv);

// Start-up's own steps, one function each, so that the sequence reads as a list.
// Sets the launcher folder from the last "--data-dir" value, else from the program's name.
void SetLauncherFolderFromArguments(int argc, char** argv);
// Moves the guest flag and the join ticket of the options to directory access, and empties the
// options' ticket.
void HandOverJoinTicket();
// The game folder search; an error that escapes it is logged as "Failure in FindGame: " + its
// text and passed on. The end of a search that found nothing passes on without a second line.
void FindGame();

}  // namespace Core
