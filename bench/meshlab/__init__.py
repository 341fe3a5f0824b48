"""The mesh lab: many mivel-node processes on the loopback, a scenario of churn, shares,
searches and downloads, and what each node costs, written as JSON and drawn as charts."""
