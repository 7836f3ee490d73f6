// Placeholder until this piece is implemented; replaced by its owner.
