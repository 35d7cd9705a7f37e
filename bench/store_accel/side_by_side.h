// The side-by-side mode of store_accel_bench: curl direct, aria2c, axel and
// tarvoproxy with both schedules, in alternation on an origin that limits
// every connection from its first byte; a case with one connection stalled;
// ten concurrent downloads with their CPU time and memory.
#pragma once

// argv after "--side-by-side":
//   --rounds N         rounds of every cell (3)
//   --sizes A,B        MiB (20,100)
//   --rates X,Y        nginx units per connection (1m,2m)
//   --no-stall         leave out the stalled-connection case
//   --no-concurrent    leave out the ten concurrent downloads
//   --only-stall       the stalled-connection case alone (its N rounds)
//   --help             the options
// 0, or 1 when the origin or a proxy did not start.
int side_by_side_main(int argc, char** argv);
