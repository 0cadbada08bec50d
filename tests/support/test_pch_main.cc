// Gives the precompiled test headers a target of their own.
