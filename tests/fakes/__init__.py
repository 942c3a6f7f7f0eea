"""Local fakes of the service's HTTP API and of an S3-compatible object store."""
