"""Orvanta: random packings of polydisperse hard spheres."""
