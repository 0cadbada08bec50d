# Loaded by the stand-in osascript into the privileged Perl when a test runs without root:
# chown cannot make root the owner there, so each chown (of a handle or a path) appends
# "<device>:<inode> <uid> <gid>" to the file named by QZ_STANDIN_CHOWN_RECORDS instead, and
# the stand-in moves those lines into file-owners.json. Everything else the program does is
# real.
package standin_owners;
use strict;
use warnings;

BEGIN {
  *CORE::GLOBAL::chown = sub {
    my ($uid, $gid, @files) = @_;
    my $records = $ENV{QZ_STANDIN_CHOWN_RECORDS} or die "QZ_STANDIN_CHOWN_RECORDS is not set\n";
    my $changed = 0;
    for my $file (@files) {
      my @st = stat($file) or next;
      open(my $out, '>>', $records) or die "$records: $!\n";
      print $out "$st[0]:$st[1] $uid $gid\n";
      close $out or die "$records: $!\n";
      $changed++;
    }
    return $changed;
  };
}

1;
