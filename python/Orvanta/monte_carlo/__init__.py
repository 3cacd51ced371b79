"""Monte Carlo packings."""
