// Filled in by the MS7200 driver's work.
