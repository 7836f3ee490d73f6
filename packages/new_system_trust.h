// The new system trusts the package keys that this environment trusts: they
// go into its own key directory, so that what is later applied or installed
// on the router is held to the same keys as its installation was.
#pragma once

// The fatal line of a mode when pass_on_trusted_keys fails: a system that
// trusted no key would take unsigned scripts and packages.
constexpr const char* kTrustNotWritten = "\nFATAL ERROR: couldn't write the trusted keys";

// Writes every key the process trusts (libinstall::process_trust) into
// root + "/etc/opk/keys" as KEYID.pub (mode 0644), making the directories
// as needed. True when every key is there, also when the process trusts no
// key (then nothing is written).
bool pass_on_trusted_keys(const char* root);

// Where the staging environment keeps the public halves of the keys that
// signed its "autorun.scr" (made for that script alone, never package
// keys), and where the new system keeps them for its first start, which
// takes them for "/autorun.scr" only and then removes them.
constexpr const char* kScriptKeyDir = "/etc/opk/script-keys";

// Writes the public key files (*.pub) of from_dir into root + kScriptKeyDir
// as KEYID.pub, apart from the package keys. True when every key is there,
// also when from_dir holds none (then nothing is written); false for a
// damaged key file or a failed write.
bool pass_on_script_keys(const char* from_dir, const char* root);
