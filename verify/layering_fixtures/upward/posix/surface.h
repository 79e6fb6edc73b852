// a call of the surface
