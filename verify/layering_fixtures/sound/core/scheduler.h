// the scheduler
